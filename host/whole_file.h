// Reading a whole file: the host's text inputs, descriptions and patches, come in one piece.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace mphost {

// The file's bytes as they stand; none when it cannot be read.
inline std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace mphost
