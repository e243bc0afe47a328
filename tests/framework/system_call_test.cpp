// The processing path of every audio module library makes no system call: each module runs
// blocks of value and streaming events on all its inputs in a child process that dies at its
// first system call. Together with the allocation counts of each library's tests, this shows
// that process allocates nothing, writes nothing, maps nothing and never waits on a lock.
#include "description/module_description.h"
#include "support/system_call_guard.h"
#include "support/test_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

using namespace gmpi;

namespace {

constexpr int32_t blockLength = 64;

using mptest::Guarded;

// Skips the test where the machine does not let a process restrict itself to a few system
// calls (a sandbox's own seccomp policy may forbid it).
#define SKIP_WITHOUT_GUARD()                                                                       \
    if (mptest::runWithoutSystemCalls([] {}) == Guarded::Unavailable)                              \
    GTEST_SKIP() << "strict seccomp is not available here"

TEST(SystemCallGuard, CatchesASystemCall) {
    SKIP_WITHOUT_GUARD();
    EXPECT_EQ(mptest::runWithoutSystemCalls([] {}), Guarded::RanThrough);
    EXPECT_EQ(mptest::runWithoutSystemCalls([] { syscall(SYS_getpid); }), Guarded::MadeSystemCall);
}

mphost::PluginDescription describedPlugin(const std::string& path) {
    const auto document = mphost::parseDescription(mptest::readSourceFile(path));
    EXPECT_TRUE(document.errors.empty()) << path;
    return document.plugins.at(0);
}

// Events for every input pin in each block, at times that move from block to block: values
// for control pins, StreamStart and StreamStop in turn for audio pins.
std::vector<std::vector<HostEvent>> scheduleFor(const std::vector<mphost::PinDescription>& pins,
                                                int blockCount) {
    auto blocks = std::vector<std::vector<HostEvent>>(size_t(blockCount));
    for (int b = 0; b < blockCount; ++b) {
        std::vector<HostEvent>& events = blocks[size_t(b)];
        if (b == 0) events.push_back(HostEvent{0, GraphStart, -1, 0, {}, nullptr, nullptr});
        for (size_t j = 0; j < pins.size(); ++j) {
            const mphost::PinDescription& pin = pins[j];
            if (pin.direction != "in") continue;
            HostEvent e{};
            e.time = int32_t((b * 11 + int(j) * 7) % blockLength);
            e.pinId = pin.id;
            const int phase = (b + int(j)) % 4;
            if (pin.rate == "audio") {
                e.type = phase % 2 ? StreamStart : StreamStop;
            } else {
                e.type = PinValue;
                e.size = 4;
                // Floats on both sides of 0; ints -1 to 2 (bools false and true).
                const float floats[] = {0.0f, 0.35f, 1.0f, -0.2f};
                const int32_t integer = phase - 1;
                if (pin.datatype == "float")
                    std::memcpy(e.inlinePayload, &floats[phase], 4);
                else
                    std::memcpy(e.inlinePayload, &integer, 4);
            }
            events.push_back(e);
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const HostEvent& a, const HostEvent& b) { return a.time < b.time; });
        for (size_t i = 0; i + 1 < events.size(); ++i)
            events[i].next = &events[i + 1];
    }
    return blocks;
}

struct Library {
    const char* name;
    const char* description; // from the source folder
};

TEST(SystemCalls, NoModuleMakesOneWhileProcessing) {
    SKIP_WITHOUT_GUARD();
    const Library libraries[] = {
        {"Bivox", "descriptions/Bivox.xml"},
        {"Fourstage", "descriptions/Fourstage.xml"},
        {"Gatespan", "descriptions/Gatespan.xml"},
        {"Hushgate", "modules/hushgate/hushgate.xml"},
    };
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.name);
        const mphost::PluginDescription plugin = describedPlugin(library.description);
        const std::u16string moduleId(plugin.id.begin(), plugin.id.end()); // ASCII
        LoadedLibrary loaded(library.name);
        mphost::HostSettings settings;
        settings.blockLength = blockLength;
        settings.recordCalls = false; // the host's records would allocate
        mphost::HostObject host(settings);
        auto* module = loaded.create<IMpPlugin>(moduleId.c_str(), SubTypeAudio, host);
        ASSERT_NE(module, nullptr);

        std::map<int32_t, std::vector<float>> buffers;
        for (const mphost::PinDescription& pin : plugin.audioPins)
            if (pin.rate == "audio") {
                buffers[pin.id].assign(blockLength, 0.0f);
                ASSERT_EQ(module->assignBuffer(pin.id, buffers[pin.id].data()), Ok);
            }
        ASSERT_EQ(module->open(), Ok);

        const auto blocks = scheduleFor(plugin.audioPins, 48);
        const auto run = [&] {
            for (size_t b = 0; b < blocks.size(); ++b) {
                // Inputs that rise and fall within the block, such as gates and triggers.
                for (auto& [id, buffer] : buffers)
                    for (int32_t k = 0; k < blockLength; ++k)
                        buffer[size_t(k)] = (int(b) + id + k / 8) % 3 == 0 ? 0.0f : 0.6f;
                module->process(blockLength, blocks[b].data());
            }
        };
        run(); // once outside the guard, so that every function the path calls is bound
        EXPECT_EQ(mptest::runWithoutSystemCalls(run), Guarded::RanThrough);
        EXPECT_EQ(module->release(), 0);
    }
}

} // namespace
