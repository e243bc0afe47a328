// Reading a whole file: the host's text inputs, descriptions and patches, come in one piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace mphost {

// Text inputs are far smaller; a larger file is refused before it is read into memory.
constexpr uintmax_t largestTextFile = uintmax_t(256) << 20;

// The file's bytes as they stand; none when it is no file (a folder, say) or cannot be read.
// Throws std::runtime_error naming it when it holds more than largestTextFile bytes.
inline std::optional<std::string> readWholeFile(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file = fs::u8path(path);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const uintmax_t size = fs::file_size(file, error);
    if (error) return std::nullopt;
    if (size > largestTextFile)
        throw std::runtime_error(path + ": " + std::to_string(size) +
                                 " bytes, more than mphost reads of a text file (" +
                                 std::to_string(largestTextFile >> 20) + " MiB)");
    std::ifstream in(file, std::ios::binary);
    std::string text(size_t(size), '\0');
    if (!in.read(text.data(), std::streamsize(size))) return std::nullopt;
    return text;
}

} // namespace mphost
