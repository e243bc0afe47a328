/*
 * On Windows, turns UTF-8 names into UTF-16 before opening files, and converts text both ways;
 * elsewhere the bytes go straight to fopen.
 */
#include "files/file_names.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace mphost {

#ifdef _WIN32
std::wstring widen(const std::string& utf8) {
    // The call without a buffer returns the length needed, and the second fills it. No terminating
    // zero is counted; empty text yields length 0 and an empty string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
    return utf8;
}

std::FILE* openFile(const std::string& utf8, const char* mode) {
    return _wfopen(widen(utf8).c_str(), widen(mode).c_str());
}
#else
std::FILE* openFile(const std::string& utf8, const char* mode) {
    return std::fopen(utf8.c_str(), mode);
}
#endif

} // namespace mphost
