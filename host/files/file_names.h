// File names in the host are UTF-8 text, as patches and descriptions spell them. Windows'
// narrow file functions would read them in the local code page, so there every name reaches
// the file system as UTF-16, made here; elsewhere the bytes go as they are.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace mphost {

// A UTF-8 file name as a path (std::filesystem::u8path, named for what it is used for).
inline std::filesystem::path filePath(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// std::fopen for a UTF-8 file name.
std::FILE* openFile(const std::string& utf8, const char* mode);

#ifdef _WIN32
// UTF-8 text, such as a path or a command line, as Windows' wide functions take it, and back.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
#endif

} // namespace mphost
