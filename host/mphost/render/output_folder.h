// The folder a render writes, which appears whole or not at all, and never at the cost of a
// file the user owns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mphost::cli {

// A failure after the patch was read: the message, and the exit status it gives.
struct Failure {
    std::string message;
    int status;
};

// Writes text to the file at path, or throws a Failure.
void writeText(const std::string& path, const std::string& text);

// The folder a render writes. Its files go into a new folder beside it, which takes its place
// once complete. A previous render there (known by its manifest) is replaced with
// --overwrite: moved aside first, and only the files its manifest lists removed afterwards. A
// folder holding anything else is refused before any work, so nothing a user owns is removed.
class OutputFolder {
public:
    OutputFolder(const std::string& spelled, bool overwrite);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The path of a file the render writes, which its manifest lists.
    std::string file(const std::string& name);
    std::string partialPath() const { return partial.u8string(); }

    // Writes the manifest and puts the folder in place of the target.
    void complete();

private:
    // Finds the target whatever its spelling, refuses it when it is in the way, and creates
    // the folder beside it.
    void place(bool overwrite);
    // Refuses a folder that holds anything but a previous render, and a previous render
    // without --overwrite.
    void checkPrevious(bool overwrite) const;
    // Removes the files a render's manifest lists, then the folder if nothing else is in it.
    void removeRender(const std::filesystem::path& folder) const;

    std::string spelled;
    std::filesystem::path target, partial;
    std::vector<std::string> written;
};

} // namespace mphost::cli
