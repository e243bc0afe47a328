// Reading a whole file: the host's text inputs, descriptions and patches, come in one piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mphost {

// Text inputs are far smaller; a larger file is refused before it is read into memory.
constexpr uintmax_t largestTextFile = uintmax_t(256) << 20;

// A file's bytes, or why they are not there.
struct FileText {
    enum Problem { None, Missing, Folder, Unreadable, TooLarge };
    Problem problem = None;
    std::string text;
};

// Reads the file in chunks to its real end, so that what a device or a pipe holds is read as
// far as the limit and no further; a regular file larger than the limit is refused unread.
inline FileText readFileText(const std::string& path, uintmax_t limit) {
    namespace fs = std::filesystem;
    const fs::path file = fs::u8path(path);
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (status.type() == fs::file_type::not_found) return {FileText::Missing, {}};
    if (fs::is_directory(status)) return {FileText::Folder, {}};
    if (fs::is_regular_file(status) && fs::file_size(file, error) > limit && !error)
        return {FileText::TooLarge, {}};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {FileText::Unreadable, {}};
    FileText read;
    std::vector<char> chunk(65536);
    while (in.read(chunk.data(), std::streamsize(chunk.size())), in.gcount() > 0) {
        read.text.append(chunk.data(), size_t(in.gcount()));
        if (read.text.size() > limit) return {FileText::TooLarge, {}};
    }
    if (in.bad()) return {FileText::Unreadable, {}};
    return read;
}

// A regular file's bytes as they stand; none when it is no such file (a folder, a device) or
// cannot be read. Throws std::runtime_error naming it when it holds more than largestTextFile
// bytes.
inline std::optional<std::string> readWholeFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), error))
        return std::nullopt;
    FileText read = readFileText(path, largestTextFile);
    if (read.problem == FileText::TooLarge)
        throw std::runtime_error(path + ": more than mphost reads of a text file (" +
                                 std::to_string(largestTextFile >> 20) + " MiB)");
    if (read.problem != FileText::None) return std::nullopt;
    return std::move(read.text);
}

} // namespace mphost
