// A mutator of library images for LLVMFuzzerCustomMutator. An ELF or PE file's reader walks its
// headers and tables, not its code: the mutations go to the file header, the program and
// section header tables, the dynamic table and symbols (ELF), the PE headers, the section
// table and the export and import directories, setting a field of 1, 2, 4 or 8 bytes to 0, to
// all ones, to the largest signed value, near the file's size, or nudging it; or they cut the
// file short, or overwrite a stretch with one letter, so that a name read from there runs long. Any
// other input, and one in eight, gets libFuzzer's byte mutations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpfuzz {

size_t mutateImage(uint8_t* data, size_t size, size_t maxSize, unsigned seed);

} // namespace mpfuzz
