// What the fuzz targets of the host's readers share: a file of the process's own for the
// readers that take a path, and the end of a run whose reader broke its promise.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mpfuzz {

// Written anew with each input; its folder is removed when the process ends.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name)
        : directory(std::filesystem::temp_directory_path() /
                    ("mp_fuzz_" + std::to_string(getpid()))),
          file((directory / name).string()) {
        std::filesystem::create_directories(directory);
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // The file's path, holding the bytes.
    const std::string& write(const uint8_t* data, size_t size) const {
        FILE* out = std::fopen(file.c_str(), "wb");
        if (!out || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
            std::perror(file.c_str());
            std::abort();
        }
        return file;
    }
    std::string folder() const { return directory.string(); }

private:
    std::filesystem::path directory;
    std::string file;
};

// Stops the run with what broke, so that libFuzzer keeps the input.
inline void abortOn(const char* target, const std::string& problem) {
    if (problem.empty()) return;
    std::fprintf(stderr, "%s: %s\n", target, problem.c_str());
    std::abort();
}

} // namespace mpfuzz
