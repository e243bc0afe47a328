// Slew's own test, on the SDK's test host: each case sets the input and Time from given
// samples on and holds every output sample to the rule's closed form, bit for bit; a step's
// ramp also ends with the output announced constant at its last sample and the module asleep.
// slew_test <Slew library>
// [setup]
#include "slew.h"

#include "mp_test_host.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// 1024 samples per second: a Time of 0.125 s is 128 samples, 1/128 per sample, exact.
mphost::HostSettings settings() {
    mphost::HostSettings s;
    s.sampleRate = 1024.0f;
    s.blockLength = 64;
    return s;
}

using Run = mptest::AudioModuleRun<>;
// [setup]

// [case]
struct Case {
    const char* name;
    std::function<void(mphost::BlockDriver&)> stimulus;
    std::function<float(int64_t sample)> expected;
};

const Case cases[] = {
    {"a step becomes a ramp of 1/128 per sample, ending exactly at 1 at sample 137",
     [](mphost::BlockDriver& d) {
         d.pinValue(0, Slew::Time, 0.125f);
         d.streamStop(0, Slew::Input, 0.0f);
         d.streamStop(10, Slew::Input, 1.0f);
     },
     [](int64_t k) { return k < 10    ? 0.0f
                            : k < 137 ? float(k - 9) / 128.0f
                                      : 1.0f; }},
    // [case]
    // [more cases]
    {"a new Time takes effect at its sample: twice the slope from sample 40",
     [](mphost::BlockDriver& d) {
         d.pinValue(0, Slew::Time, 0.125f);
         d.streamStop(0, Slew::Input, 0.0f);
         d.streamStop(10, Slew::Input, 1.0f);
         d.pinValue(40, Slew::Time, 0.0625f);
     },
     [](int64_t k) {
         return k < 10   ? 0.0f
                : k < 40 ? float(k - 9) / 128.0f
                : k < 88 ? float(30 + 2 * (k - 39)) / 128.0f
                         : 1.0f;
     }},
    {"a streaming input slower than the limit passes unchanged",
     [](mphost::BlockDriver& d) {
         d.pinValue(0, Slew::Time, 0.125f);
         d.streamStart(0, Slew::Input, [](int64_t k) { return float(k) / 256.0f; });
     },
     [](int64_t k) { return float(k) / 256.0f; }},
    {"a streaming input faster than the limit is followed at the limit",
     [](mphost::BlockDriver& d) {
         d.pinValue(0, Slew::Time, 0.125f);
         d.streamStart(0, Slew::Input, [](int64_t k) { return float(k) / 64.0f; });
     },
     [](int64_t k) { return float(k) / 128.0f; }},
    {"a Time of 0 follows a step at once",
     [](mphost::BlockDriver& d) {
         d.pinValue(0, Slew::Time, 0.0f);
         d.streamStop(0, Slew::Input, 0.0f);
         d.streamStop(10, Slew::Input, 1.0f);
     },
     [](int64_t k) { return k < 10 ? 0.0f : 1.0f; }},
};
// [more cases]

// [run]
int failures = 0;

void fail(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
}

void runCase(mptest::LoadedLibrary& library, const Case& c) {
    Run run(library, u"Example Slew", {Slew::Input}, {Slew::Output}, settings());
    c.stimulus(run.driver);
    run.driver.run(4);
    const std::vector<float>& out = run.driver.output(Slew::Output);
    for (int64_t k = 0; k < int64_t(out.size()); ++k)
        if (mptest::bitsOf(out[size_t(k)]) != mptest::bitsOf(c.expected(k))) {
            fail(std::string(c.name) + ": sample " + std::to_string(k) + " is " +
                 std::to_string(out[size_t(k)]) + ", not " + std::to_string(c.expected(k)));
            break;
        }
    for (const std::string& objection : run.finish())
        fail(std::string(c.name) + ": " + objection);
}
// [run]

// [sleep]
// The output's announcements: streaming at the graph's start, constant at once (the input
// holds the output's 0), streaming at the step, constant where the ramp ends, at sample 137
// (block 2, position 9). The module then winds down through one more block length and asks
// for sleep at the end of block 3; block 4 is not processed, and the buffer holds 1.0.
void stepEndsInSleep(mptest::LoadedLibrary& library) {
    Run run(library, u"Example Slew", {Slew::Input}, {Slew::Output}, settings());
    cases[0].stimulus(run.driver);
    run.driver.run(6);
    std::string announced;
    for (int64_t block = 0; block < run.driver.blocksRun(); ++block)
        for (const mphost::HostCall& call : run.driver.callsOfBlock(block))
            if (call.kind == mphost::HostCall::SendPinStreaming)
                announced += std::to_string(block * 64 + call.blockPosition) +
                             (call.isStreaming ? " streams, " : " constant, ");
    const std::string expected = "0 streams, 0 constant, 10 streams, 137 constant, ";
    if (announced != expected) fail("announced: " + announced + "not: " + expected);
    if (!run.driver.wasProcessed(3) || run.driver.wasProcessed(4) || !run.driver.isSleeping())
        fail("the module does not sleep from block 4 on");
    if (run.driver.output(Slew::Output).back() != 1.0f)
        fail("the sleeping module's buffer does not hold 1.0");
    for (const std::string& objection : run.finish())
        fail("step to sleep: " + objection);
}
// [sleep]

// [main]
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: slew_test <Slew library>\n");
        return 2;
    }
    mptest::LoadedLibrary library(argv[1]);
    for (const Case& c : cases)
        runCase(library, c);
    stepEndsInSleep(library);
    std::printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
// [main]
