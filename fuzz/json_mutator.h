// A mutator of JSON documents for LLVMFuzzerCustomMutator. The input is parsed, one to four of
// its values or members changed and the document written out again, so that nearly every input
// passes the parser and reaches what reads the document: numbers set to extremes (0, -1,
// fractions, the limits of 32- and 64-bit integers and of floats, and spellings no double holds
// such as 1e400), NaN and infinities spelled as strings, times in every unit, strings taken
// from elsewhere in the document or repeated, array elements repeated or dropped, members
// dropped, renamed or copied, values nested or replaced by another part of the document. An
// input that is not JSON, and one in sixteen of the others, gets libFuzzer's byte mutations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpfuzz {

size_t mutateJson(uint8_t* data, size_t size, size_t maxSize, unsigned seed);

} // namespace mpfuzz
