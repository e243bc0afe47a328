// Processing: each audio module run over every sample rate and block length of a session
// list, with events and input samples generated from the seed.
#include "validate/catalogue.h"
#include "validate/guarded_run.h"
#include "watch/realtime_watch.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace mphost::validate {
namespace {

// Takes over only the sample rate and the block length and leaves every other setting at its
// default. The number of blocks stays in the session, where the loops read it.
HostSettings settingsOf(const Session& session) {
    HostSettings settings;
    settings.sampleRate = session.sampleRate;
    settings.blockLength = session.blockLength;
    return settings;
}

// The prefix of a failure message, such as "x" at 44100 Hz, blocks of 64. The format %g writes a
// whole rate like this one without decimals.
std::string where(const PluginDescription& plugin, const Session& session) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", double(session.sampleRate));
    return "\"" + plugin.id + "\" at " + rate + " Hz, blocks of " +
           std::to_string(session.blockLength) + ": ";
}

// Runs every session for every audio module; body runs one session and returns what it
// found wrong, or nothing.
void forEachSession(Subject& subject, const Settings& settings,
                    const std::function<std::string(const PluginDescription&, const Session&,
                                                    uint64_t seed)>& body) {
    // The plan is made once, so every plugin goes through the same sessions in the same order.
    const auto plan = sessions(settings.seconds, settings.seed);
    for (const PluginDescription* plugin : subject.audioPlugins())
        for (size_t i = 0; i < plan.size(); ++i) {
            // Each session gets its own seed, the same for every plugin: the first uses the seed
            // itself, the third the seed plus 15838. A failure can therefore be repeated with the
            // same settings.
            const std::string found = body(*plugin, plan[i], settings.seed + 7919 * i);
            // Throws at the first session with a finding, so later sessions and plugins are not
            // run.
            require(found.empty(), where(*plugin, plan[i]) + found);
        }
}

// One module alone over wild stimulus; what(module) names what it saw wrong.
void wildRun(Subject& subject, const Settings& settings, bool watch,
             const std::function<std::string(GuardedModule&)>& what) {
    // Each session starts with a new module and a new source, so no state is carried over from one
    // rate or block length to the next.
    forEachSession(subject, settings,
                   [&](const PluginDescription& plugin, const Session& session, uint64_t seed) {
                       GuardedModule module(subject, plugin, settingsOf(session));
                       BlockSource source(plugin, Stimulus::Wild, seed, session.blockLength);
                       for (int64_t b = 0; b < session.blocks; ++b) {
                           module.run(source.next(), watch);
                           // Asked after every block, so the session ends at the first block that
                           // shows something wrong.
                           if (std::string found = what(module); !found.empty()) return found;
                       }
                       // Written as std::string because the lambda has no declared return type and
                       // both of its returns must have the same one.
                       return std::string();
                   });
}

// The kind is captured by value, since the returned function is used after this call has ended. It
// reports only the first fault of its own kind and leaves other kinds to the checks that ask for
// them.
std::function<std::string(GuardedModule&)> faultsOf(GuardedModule::Fault kind) {
    return [kind](GuardedModule& module) {
        return module.faults(kind).empty() ? std::string() : module.faults(kind).front();
    };
}

void positionsInsideTheBlock(Subject& subject, const Settings& settings) {
    wildRun(subject, settings, false, faultsOf(GuardedModule::Position));
}

void sleepOnlyAtTheEnd(Subject& subject, const Settings& settings) {
    wildRun(subject, settings, false, faultsOf(GuardedModule::SleepBeforeEnd));
}

void writesOnlyItsOutputs(Subject& subject, const Settings& settings) {
    wildRun(subject, settings, false, faultsOf(GuardedModule::OutsideWrite));
}

void realtimeSafe(Subject& subject, const Settings& settings) {
    subject.audioPlugins(); // loads the library, or skips
    // Comes after the library is loaded and before wildRun, which is the only run here that passes
    // true for watch.
    watchLibrary(subject.path);
    wildRun(subject, settings, true, [](GuardedModule& module) { return module.forbiddenCall; });
}

// Uses tame blocks, because the promise covers only finite inputs within the declared ranges.
void finiteOutputs(Subject& subject, const Settings& settings) {
    forEachSession(subject, settings,
                   [&](const PluginDescription& plugin, const Session& session, uint64_t seed) {
                       GuardedModule module(subject, plugin, settingsOf(session));
                       BlockSource source(plugin, Stimulus::Tame, seed, session.blockLength);
                       for (int64_t b = 0; b < session.blocks; ++b) {
                           const Block& block = source.next();
                           module.run(block, false);
                           // A sleeping module was not called for this block and has produced
                           // nothing new to look at.
                           if (!module.calledLastBlock()) continue;
                           // Both infinities and NaN fail the test, and only the first block.count
                           // samples of each output are read.
                           for (int32_t id : module.outputIds())
                               for (int32_t k = 0; k < block.count; ++k)
                                   if (!std::isfinite(module.output(id)[k]))
                                       return "block " + std::to_string(b) + ": output " +
                                              std::to_string(id) + " is " +
                                              std::to_string(module.output(id)[k]) + " at sample " +
                                              std::to_string(k);
                           // Values sent through the host are outputs too and could be infinite or
                           // NaN while every buffer is clean.
                           for (float value : module.floatValuesSent())
                               if (!std::isfinite(value))
                                   return "block " + std::to_string(b) + ": sends the value " +
                                          std::to_string(value);
                       }
                       return std::string();
                   });
}

// An empty result stays empty so that callers can test for it. A difference in block 12 gets a
// prefix such as "block 12: two instances differ, ".
std::string compareOutputs(const GuardedModule& a, const GuardedModule& b, int32_t count,
                           int64_t block, const char* what) {
    const std::string found = firstDifference(a, b, count);
    return found.empty() ? found : "block " + std::to_string(block) + ": " + what + ", " + found;
}

// Runs a and b on the same tame blocks and compares their outputs after each.
std::string runAlike(GuardedModule& a, GuardedModule& b, const PluginDescription& plugin,
                     const Session& session, uint64_t seed, const char* what) {
    // One source feeds both modules, so a difference between them cannot come from the stimulus.
    BlockSource source(plugin, Stimulus::Tame, seed, session.blockLength);
    for (int64_t n = 0; n < session.blocks; ++n) {
        const Block& block = source.next();
        a.run(block, false);
        b.run(block, false);
        // Compared after every block, as the outputs of this block are replaced by the next run
        // and the message should name the first block that differs.
        if (std::string found = compareOutputs(a, b, block.count, n, what); !found.empty())
            return found;
    }
    return {};
}

void deterministic(Subject& subject, const Settings& settings) {
    forEachSession(subject, settings,
                   [&](const PluginDescription& plugin, const Session& session, uint64_t seed) {
                       GuardedModule a(subject, plugin, settingsOf(session));
                       GuardedModule b(subject, plugin, settingsOf(session));
                       // The pair opened once must agree before the second comparison starts. A
                       // difference found there can then be put down to the extra open and not to
                       // a module that varies anyway.
                       if (std::string found =
                               runAlike(a, b, plugin, session, seed, "two instances differ");
                           !found.empty())
                           return found;
                       // A fresh instance opened twice before its first block, like one opened
                       // once.
                       GuardedModule once(subject, plugin, settingsOf(session));
                       GuardedModule twice(subject, plugin, settingsOf(session));
                       // The constructor has opened it once already. This second call has to come
                       // before the first block, so that both modules start processing at the same
                       // point.
                       twice.plugin().open();
                       // The seed plus 1 gives this pair other blocks than the first pair had.
                       return runAlike(once, twice, plugin, session, seed + 1,
                                       "an instance opened twice differs from one opened once");
                   });
}

// Twins on the same events: one put to sleep as a host does, one kept awake by an event in
// each of those blocks that repeats what one of its inputs holds. While the first sleeps, the
// host holds its outputs; the second must produce exactly the same.
void sleepsHonestly(Subject& subject, const Settings& settings) {
    // Two things are tested: in the block where the module asks for sleep, that its outputs have
    // settled, and in each block it sleeps through, that the held outputs equal those of the twin
    // that went on processing.
    forEachSession(
        subject, settings,
        [&](const PluginDescription& plugin, const Session& session, uint64_t seed) {
            GuardedModule sleeper(subject, plugin, settingsOf(session));
            GuardedModule awake(subject, plugin, settingsOf(session));
            BlockSource source(plugin, Stimulus::Tame, seed, session.blockLength);
            for (int64_t n = 0; n < session.blocks; ++n) {
                // Has to stay a reference into the source: repeatAnInput changes the current
                // block, and a copy taken here would reach the second twin without the added
                // event.
                const Block& block = source.next();
                // The sleeper goes first, because only its run shows whether it was left asleep.
                // An event added before that would wake it as well.
                sleeper.run(block, false);
                const bool held = !sleeper.calledLastBlock();
                if (held) source.repeatAnInput();
                awake.run(block, false);
                const std::string at = "block " + std::to_string(n) + ": ";
                // True only for a block in which the module was called and ended up asleep. In the
                // blocks after that it is held, and its outputs are compared with the twin
                // instead.
                if (!held && sleeper.isSleeping()) {
                    for (int32_t id : sleeper.outputIds()) {
                        const std::string pin = "output " + std::to_string(id);
                        if (sleeper.isStreaming(id))
                            return at + "asks for sleep while " + pin + " streams";
                        const float* out = sleeper.output(id);
                        // Every sample from the announced position on must match the last one of
                        // the block. With quietFrom at 20 and 64 samples, 20 to 63 are compared
                        // with 63. The comparison is of bits, so 0.0 and -0.0 count as different.
                        for (int32_t k = sleeper.quietFrom(id); k < block.count; ++k)
                            if (std::memcmp(&out[k], &out[block.count - 1], sizeof(float)) != 0)
                                return at + "asks for sleep while " + pin +
                                       ", announced as not streaming" +
                                       (sleeper.quietFrom(id) > 0
                                            ? " at " + std::to_string(sleeper.quietFrom(id))
                                            : "") +
                                       ", is not constant: " + std::to_string(out[k]) +
                                       " at sample " + std::to_string(k) + ", " +
                                       std::to_string(out[block.count - 1]) + " at the end";
                    }
                }
                // Only held blocks are compared. In the others both twins were given the same
                // block, which is the case the deterministic check covers.
                if (held)
                    if (std::string found = compareOutputs(
                            sleeper, awake, block.count, n,
                            "the output held while asleep differs from the twin kept awake");
                        !found.empty())
                        return found;
            }
            return std::string();
        });
}

} // namespace

// The first three checks run the same wild blocks and differ only in the kind of fault they read
// from the module, so each rule passes or fails under its own name.
std::vector<Check> processingChecks() {
    return {
        {"processing.positions",
         "every value and streaming state a module reports during process carries a position "
         "inside the block",
         Basis::Contract, positionsInsideTheBlock},
        {"processing.sleep-at-end",
         "requestSleep ends a block: at most once per process call, with nothing written or "
         "reported after it",
         Basis::Contract, sleepOnlyAtTheEnd},
        {"processing.buffers",
         "process writes only its output buffers, within the block, and never its inputs",
         Basis::Contract, writesOnlyItsOutputs},
        {"processing.realtime",
         "process allocates nothing, takes no lock and makes no blocking or system call",
         Basis::Policy, realtimeSafe},
        {"processing.finite", "finite inputs within the declared ranges give finite outputs",
         Basis::Policy, finiteOutputs},
        {"processing.deterministic",
         "the same inputs give the same output bits in two instances, also when one was "
         "opened twice",
         Basis::Policy, deterministic},
        {"processing.sleep-honesty",
         "a module that asks for sleep has announced its outputs as not streaming, holds them "
         "constant, and would produce exactly those values if it were kept awake",
         Basis::Contract, sleepsHonestly},
    };
}

} // namespace mphost::validate
