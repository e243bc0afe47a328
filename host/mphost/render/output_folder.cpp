/*
 * Builds a render in a folder beside its target and swaps it in by renaming. The constructor has
 * place resolve the target, refuse one that is in the way and create the partial folder; file then
 * hands out paths in there and notes their names, and complete writes these as the manifest and
 * does the swap. That manifest is how a later render recognises this one, in checkPrevious and
 * removeRender. If complete is not reached or fails, the destructor removes the partial folder.
 */
#include "render/output_folder.h"

#include "files/file_names.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

namespace mphost::cli {
namespace {

namespace fs = std::filesystem;

// Windows renames no folder that is a process's working folder: while a render replaces the
// folder it runs in, it steps out to the parent, and back in after (into the new render).
class StepOut {
public:
    explicit StepOut(const fs::path& target) {
        std::error_code error;
        const fs::path working = fs::current_path(error);
        if (error) return;
        // Whole path components are compared: for target /a/b the working folders /a/b and /a/b/c
        // are inside, /a/bc is not.
        const bool inside =
            std::mismatch(target.begin(), target.end(), working.begin(), working.end()).first ==
            target.end();
        if (!inside) return;
        fs::current_path(target.parent_path(), error);
        if (!error) was = working;
    }
    // The way back goes by path. Where the new render has no such subfolder the error is dropped
    // and the process stays in the parent.
    ~StepOut() {
        std::error_code ignored;
        if (!was.empty()) fs::current_path(was, ignored);
    }
    StepOut(const StepOut&) = delete;
    StepOut& operator=(const StepOut&) = delete;

private:
    fs::path was;
};

// A name that stays a file inside its folder, on every platform.
bool plainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Both separators are refused everywhere, and control characters too.
    for (char c : name)
        if (c == '/' || c == '\\' || uint8_t(c) < 0x20) return false;
    return true;
}

// The first few of count names, kept in order, for a message.
class SomeNames {
public:
    // The set is sorted, so dropping its last entry keeps the lowest names: d, a, c, b leaves a,
    // b, c with count 4, and the text ends in "and 1 more".
    void add(const std::string& name) {
        ++count;
        first.insert(name);
        if (first.size() > shown) first.erase(std::prev(first.end()));
    }
    bool empty() const { return count == 0; }
    std::string text() const {
        std::string text;
        for (const std::string& name : first)
            text += (text.empty() ? "\"" : ", \"") + name + "\"";
        if (count > first.size()) text += " and " + std::to_string(count - first.size()) + " more";
        return text;
    }

private:
    static constexpr size_t shown = 3;
    std::set<std::string> first;
    size_t count = 0;
};

// A render's manifest: its first line marks it, then the name of every file the render wrote.
// One larger than any render writes is not taken for one.
constexpr const char* manifestName = "manifest.txt";
constexpr const char* manifestMark = "files written by mphost render:";
constexpr uintmax_t manifestLimit = 16 << 20;

// The files a folder's manifest lists, plain names only; none when it has no manifest.
std::optional<std::set<std::string>> manifestOf(const fs::path& folder) {
    const fs::path path = folder / manifestName;
    std::error_code error;
    // symlink_status does not follow links, so a link named manifest.txt is no manifest.
    if (!fs::is_regular_file(fs::symlink_status(path)) ||
        fs::file_size(path, error) > manifestLimit || error)
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!std::getline(file, line) || line != manifestMark) return std::nullopt;
    std::set<std::string> names;
    // removeRender joins these names to the folder and deletes what it finds, so a line like ../x
    // must not get through.
    while (std::getline(file, line))
        if (plainName(line) && line != manifestName) names.insert(line);
    return names;
}

// A name beside path that nothing has yet: path's name with the suffix, then numbered.
fs::path freeNameBeside(const fs::path& path, const std::string& suffix) {
    for (int k = 1;; ++k) {
        fs::path candidate = path;
        candidate += suffix + (k > 1 ? "-" + std::to_string(k) : "");
        // A dangling link counts as taken too. The name is free just at this moment; nothing
        // reserves it.
        if (!fs::exists(fs::symlink_status(candidate))) return candidate;
    }
}

} // namespace

void writeText(const std::string& path, const std::string& text) {
    std::ofstream file(filePath(path), std::ios::binary);
    file << text;
    // Text may sit in the stream's buffer until the flush, so the test comes after it; a file that
    // did not open fails here as well.
    if (!file.flush()) throw Failure{path + ": cannot write", 1};
}

OutputFolder::OutputFolder(const std::string& spelled, bool overwrite) : spelled(spelled) {
    try {
        place(overwrite);
    } catch (const fs::filesystem_error& e) {
        throw Failure{spelled + ": " + e.code().message(), 2};
    }
}

OutputFolder::~OutputFolder() {
    // partial is empty once complete has renamed it; otherwise the render was given up.
    if (partial.empty()) return;
    std::error_code ignored;
    fs::remove_all(partial, ignored);
}

std::string OutputFolder::file(const std::string& name) {
    // The name is listed whether or not the file gets written; removeRender passes over listed
    // names that are not there.
    written.push_back(name);
    return (partial / filePath(name)).u8string();
}

void OutputFolder::complete() {
    std::string manifest = std::string(manifestMark) + "\n";
    for (const std::string& name : written)
        manifest += name + "\n";
    // Written before the swap, so the folder never stands at the target without its manifest.
    writeText((partial / manifestName).u8string(), manifest);
    const StepOut away(target);
    fs::path aside;
    if (fs::exists(fs::symlink_status(target))) {
        // A folder that holds files cannot be renamed over, so the earlier render steps aside
        // first and is kept until the new one is in place.
        aside = freeNameBeside(target, ".old");
        fs::rename(target, aside);
    }
    try {
        fs::rename(partial, target);
    } catch (const std::exception&) {
        // Puts the earlier render back. partial is still set, so the destructor removes the new
        // one.
        std::error_code ignored;
        if (!aside.empty()) fs::rename(aside, target, ignored);
        throw;
    }
    partial.clear();
    if (!aside.empty()) removeRender(aside);
}

void OutputFolder::place(bool overwrite) {
    std::error_code error;
    target = fs::weakly_canonical(fs::absolute(filePath(spelled)), error);
    if (error) throw Failure{spelled + ": " + error.message(), 2};
    // For "out/" the suffix would otherwise be added after the separator, giving a name inside the
    // folder instead of beside it.
    if (!target.has_filename()) target = target.parent_path(); // a trailing separator
    const fs::file_status status = fs::symlink_status(target);
    if (fs::exists(status)) {
        if (!fs::is_directory(status))
            throw Failure{spelled + ": is not a folder; a render writes a folder", 2};
        checkPrevious(overwrite);
    }
    if (!target.has_filename()) throw Failure{spelled + ": a render needs a folder with a name", 2};
    fs::create_directories(target.parent_path(), error);
    // create_directory gives false without an error when another process took the name since it
    // was found free; then the next free name is tried. An error ends the loop, also one from
    // creating the parents.
    for (partial = freeNameBeside(target, ".partial");
         !error && !fs::create_directory(partial, error);)
        partial = freeNameBeside(target, ".partial");
    if (error) throw Failure{partial.u8string() + ": cannot create: " + error.message(), 1};
}

void OutputFolder::checkPrevious(bool overwrite) const {
    const auto previous = manifestOf(target);
    SomeNames foreign;
    for (const fs::directory_entry& entry : fs::directory_iterator(target)) {
        const std::string name = entry.path().filename().u8string();
        const bool listed = previous && (name == manifestName || previous->count(name));
        // A listed name that is now a link or a folder counts as foreign. With no manifest every
        // entry does, so only an empty folder passes.
        if (!listed || !fs::is_regular_file(entry.symlink_status())) foreign.add(name);
    }
    if (!foreign.empty())
        throw Failure{spelled + ": holds " + foreign.text() +
                          ", which no render wrote; a render replaces only a folder of an "
                          "earlier render (with --overwrite) or an empty one",
                      2};
    if (previous && !overwrite)
        throw Failure{spelled + ": holds an earlier render; --overwrite replaces it", 2};
}

void OutputFolder::removeRender(const fs::path& folder) const {
    std::error_code ignored;
    for (const std::string& name : manifestOf(folder).value_or(std::set<std::string>{}))
        if (fs::is_regular_file(fs::symlink_status(folder / filePath(name))))
            fs::remove(folder / filePath(name), ignored);
    // The manifest goes last, so a removal cut short leaves a folder still known as a render.
    if (manifestOf(folder)) fs::remove(folder / manifestName, ignored);
    // remove takes only an empty folder, so a file added since checkPrevious keeps it.
    if (!fs::remove(folder, ignored))
        std::cerr << folder.u8string()
                  << ": the earlier render, kept: it holds files no render wrote\n";
}

} // namespace mphost::cli
