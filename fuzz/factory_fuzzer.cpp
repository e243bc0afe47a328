// The libFuzzer target of the factory, with every module library's sources compiled in, so that
// one registry holds all five modules.
#include "factory.h"
#include "factory_harness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<mpfuzz::RegisteredModule> registered = {
        {u"Kolvandra ADSR", gmpi::SubTypeAudio},
        {u"XLQ_Gatespan", gmpi::SubTypeAudio},
        {u"XLQ_Bivox", gmpi::SubTypeAudio},
        {u"KVD Hushgate", gmpi::SubTypeAudio},
        {u"Kolvandra Tallystep", gmpi::SubTypeGui}};
    mpfuzz::ByteChoices choices(data, size);
    const std::string problem = mpfuzz::runFactory(gmpi::theFactory(), registered, choices);
    if (!problem.empty()) {
        std::fprintf(stderr, "factory: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
