// Writes the library files mphost is tried on that no build makes: libraries for other
// platforms, and a built library cut short.
//   write_image_fixtures <folder> <built library>
#include "support/image_fixtures.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_image_fixtures <folder> <built library>\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::filesystem::create_directories(folder);
    mptest::writeBytes(folder + "/Linux-x86-64.so", mptest::elfLibrary(62, true));
    mptest::writeBytes(folder + "/Linux-AArch64.so", mptest::elfLibrary(183, true));
    mptest::writeBytes(folder + "/Windows-x86.dll", mptest::peLibrary(0x14C, false));
    mptest::writeBytes(folder + "/Windows-x86-64.dll", mptest::peLibrary(0x8664, true));
    const std::vector<uint8_t> built = mptest::fileBytes(argv[2]);
    const std::string suffix = std::filesystem::path(argv[2]).extension().string();
    for (size_t length : {5000, 100000}) {
        if (built.size() <= length) {
            std::cerr << argv[2] << ": not longer than " << length << " bytes\n";
            return 1;
        }
        mptest::writeBytes(folder + "/Truncated-" + std::to_string(length) + suffix,
                           std::vector<uint8_t>(built.begin(), built.begin() + long(length)));
    }
    // A plugin folder whose library is cut short, for a render.
    std::filesystem::create_directories(folder + "/cut");
    mptest::writeBytes(folder + "/cut/" + std::filesystem::path(argv[2]).filename().string(),
                       std::vector<uint8_t>(built.begin(), built.begin() + 5000));
    return 0;
}
