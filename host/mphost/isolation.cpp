// What the isolation does alike on every platform: a check run here, the outcome as a line of
// text, the watch over a child to its deadline and memory limit, and a child's serving of its
// parent.
#include "isolation.h"

#include "isolation_platform.h"

#include "library/plugin_library.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace mphost::validate {
namespace {

// Runs a check and turns whatever happens into an Outcome, either in this process or in a child
// that can be stopped from outside. On the parent's side runInChild polls the child, gathers what
// its two pipes bring and judges the result by how the loop ended. On the child's side the work
// ends in a line that encodeOutcome writes behind the marker, and decodeOutcome finds that line
// again among the stage lines sharing the channel.
constexpr const char* marker = "mphost-outcome ";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Outcome failed(std::string message) {
    return Outcome{Outcome::Fail, std::move(message)};
}

std::string formatted(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The parent's request, sent as hexadecimal digits on the command line of a child on Windows.
std::string unhex(const std::string& text) {
    std::string bytes;
    // Two digits make one byte, so "7b7d" becomes "{}"; an odd last digit is dropped, and a pair
    // such as "zz" makes stoi throw, which serveParent turns into false.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// Threads the library started that still run once it is unloaded; a thread that is on its way
// out gets a moment.
size_t threadsLeft(size_t before) {
    // At most 40 waits of 5 ms, about 0.2 s, and none once the count is back to where it was.
    for (int wait = 0; wait < 40 && threadCount() > before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t now = threadCount();
    // The counts are unsigned, so a plain subtraction would wrap to a huge number if fewer threads
    // run now than before.
    return now > before ? now - before : 0;
}

} // namespace

void tellParent(const std::string& stage) {
    // Outside a child this does nothing; the newline is what ends the stage's name for
    // Channel::lastStage.
    if (isChild()) sendToParent(stageMarker + stage + "\n");
}

Outcome runHere(const Check& check, const std::string& library, const std::string& descriptions,
                const Settings& settings, const Hung& hung) {
    const auto start = std::chrono::steady_clock::now();
    // Counted before the Subject loads the library, so that the library's own threads stand out
    // afterwards.
    const size_t threads = threadCount();
    Outcome outcome;
    try {
        // Its scope is the try block: it is destroyed, and the library unloaded, before a handler
        // runs and before the threads are counted again, even when the check throws.
        Subject subject(library, descriptions, hung);
        check.run(subject, settings);
    } catch (const CheckFailure& e) {
        outcome = failed(e.what());
    } catch (const CheckSkipped& e) {
        outcome = Outcome{Outcome::Skip, e.what()};
    } catch (const std::exception& e) {
        outcome = failed(std::string("stopped by an exception: ") + e.what());
    } catch (...) {
        outcome = failed("an exception escaped from the library");
    }
    // A failure already found keeps its message; a pass or a skip gives way to this one.
    if (const size_t left = threadsLeft(threads); left > 0 && outcome.status != Outcome::Fail)
        outcome = failed("the library left " + std::to_string(left) +
                         (left == 1 ? " thread" : " threads") + " running after it was unloaded");
    outcome.seconds = secondsSince(start);
    return outcome;
}

std::string encodeOutcome(const Outcome& outcome) {
    // Dumped without indentation, and with line breaks in the message escaped, the JSON stays on
    // one line, which decodeOutcome relies on.
    const nlohmann::json json = {{"status", int(outcome.status)},
                                 {"message", outcome.message},
                                 {"seconds", outcome.seconds}};
    // A library's text need not be UTF-8.
    return marker + json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Outcome> decodeOutcome(const std::string& output) {
    // The last marker counts, so an earlier one in the same text does not hide the outcome sent at
    // the end.
    const size_t at = output.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + std::strlen(marker);
    // Without a newline the count is still larger than the rest, so substr takes everything to the
    // end; text that is no JSON gives a discarded value instead of an exception.
    const auto json =
        nlohmann::json::parse(output.substr(from, output.find('\n', from) - from), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("status")) return std::nullopt;
    // A missing message or a field of the wrong type throws here and counts as no outcome.
    try {
        return Outcome{Outcome::Status(json.at("status").get<int>()),
                       json.at("message").get<std::string>(), json.at("seconds").get<double>()};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Outcome runInChild(const ChildWork& work, const Limits& limits) {
    const auto start = std::chrono::steady_clock::now();
    Child child(work);
    if (!child.error.empty()) return failed(child.error);
    Channel channel;
    Captured output;
    std::optional<Ending> ending;
    std::string stopped;
    bool late = false;
    for (;;) {
        const bool busy = child.read(channel, output);
        // Asked ahead of both limits, so a child that has already ended by itself is not reported
        // as stopped.
        if ((ending = child.ended())) break;
        // The shift turns MiB into bytes: 2048 becomes 2147483648.
        if (child.residentBytes() > uint64_t(limits.memoryMiB) << 20) {
            stopped = "ran out of its memory limit of " + std::to_string(limits.memoryMiB) +
                      " MiB and was stopped";
            break;
        }
        if (secondsSince(start) >= limits.seconds) {
            stopped = formatted("did not finish within %g s and was stopped", limits.seconds);
            late = true;
            break;
        }
        // While data keeps coming the loop reads on at once, so that a child blocked on a full
        // pipe can continue.
        if (!busy) child.pause();
    }
    // The child may have written its outcome between the last read and its end; without this read
    // that outcome would be missed.
    child.read(channel, output); // what the pipes still hold
    // Must be asked before stopAll, which kills the very processes it looks for.
    const bool othersLeft = ending && child.othersLeft();
    child.stopAll();

    Outcome outcome;
    // A limit comes first, then a crash, then the child's own outcome. When stopped is empty the
    // loop was left through ended(), so ending holds a value in the branches below.
    if (!stopped.empty()) {
        outcome = failed(stopped);
        if (late) outcome.stoppedAt = channel.lastStage();
    } else if (ending->crashed) {
        outcome = failed("crashed: " + ending->what);
    } else if (auto decoded = decodeOutcome(channel.text)) {
        outcome = *decoded;
    } else {
        outcome = failed("ended with status " + std::to_string(ending->status) +
                         " before it had finished");
    }
    // Overrides even a pass; the message of an earlier failure is kept after the semicolon.
    if (othersLeft)
        outcome = failed("left processes running when it ended (stopped)" +
                         (outcome.status == Outcome::Fail ? "; " + outcome.message : ""));
    // Set last, because the branches above replace the whole outcome; the time now includes
    // starting and stopping the child, not just the check.
    outcome.output = output.shortened();
    outcome.seconds = secondsSince(start);
    return outcome;
}

bool serveParent(const std::string& childArgument,
                 const std::function<Outcome(const nlohmann::json&)>& run) {
    endCrashesAtOnce();
    try {
        // The argument is the channel's number, a colon and the request in hexadecimal: "264:7b7d"
        // means channel 264 and an empty JSON object.
        const size_t colon = childArgument.find(':');
        // Parsed before the channel is taken, so a malformed request leaves this process without a
        // channel and isChild() false.
        const auto request = nlohmann::json::parse(unhex(childArgument.substr(colon + 1)));
        takeChannelToParent(std::stoull(childArgument.substr(0, colon)));
        sendToParent(encodeOutcome(run(request)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace mphost::validate
