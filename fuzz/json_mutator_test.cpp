// The JSON mutator's memory: a fuzz campaign runs millions of mutations, and one to four steps
// of one call, each from what the step before made, may not grow a document far beyond the
// longest input. Each document below is mutated with many seeds; the heap each call takes at
// its peak is held to a bound, the call's result to the longest input.
#include "json_mutator.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

size_t live = 0, peak = 0;

void onMalloc(const volatile void*, size_t size) {
    live += size;
    if (live > peak) peak = live;
}

void onFree(const volatile void* p) {
    live -= __sanitizer_get_allocated_size(const_cast<const void*>(p));
}

} // namespace

// The byte mutations libFuzzer would make: one byte changed is enough here.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t) {
    if (size > 0) data[size / 2] ^= 1;
    return size;
}

int main() {
    constexpr size_t maxSize = 16384;
    // At its peak a call holds the document, its copy being mutated, their strings and the
    // text: a few times the growth one step may make, never gigabytes.
    constexpr size_t mostHeap = size_t(16) << 20;
    struct Case {
        std::string document;
        unsigned seeds;
    };
    const Case cases[] = {
        // A lone string, repeated out of itself step by step: it made 2.5 GB in a campaign, at
        // about one call in 20,000.
        {"\"counttcountcounttcounountcountcountcountcountcountcountcountcoudtcountcountcount\"",
         30000},
        {"[\"ab\", [\"cd\"]]", 2000},
        {"{\"modules\": {\"a\": {\"library\": \"Gatespan\", \"id\": \"XLQ_Gatespan\"}}}", 2000},
        {"[[[[[[[[1]]]]]]]]", 2000}};
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    int failures = 0;
    for (const auto& [start, seeds] : cases) {
        std::vector<uint8_t> data(maxSize);
        size_t worst = 0;
        for (unsigned seed = 0; seed < seeds; ++seed) {
            std::memcpy(data.data(), start.data(), start.size());
            const size_t before = live;
            peak = live;
            const size_t size = mpfuzz::mutateJson(data.data(), start.size(), maxSize, seed);
            worst = std::max(worst, peak - before);
            if (size > maxSize) {
                std::printf("%s: a result of %zu bytes\n", start.c_str(), size);
                return 1;
            }
        }
        std::printf("%s: at most %zu bytes of heap in a call\n", start.c_str(), worst);
        if (worst > mostHeap) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
