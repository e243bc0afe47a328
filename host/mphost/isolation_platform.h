// What the isolation of a library in a child asks of each platform (isolation_posix.cpp,
// isolation_windows.cpp): a child process to watch and stop, the channel a child sends its
// stages and outcome on, and the count of this process's threads; and the bounded keeping of
// what a child's pipes bring, which both read alike.
#pragma once

#include "isolation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace mphost::validate {

constexpr const char* stageMarker = "mphost-stage ";

// The first and the last kilobyte of what a child's library wrote, and how much there was.
class Captured {
public:
    void add(const char* data, size_t size) {
        total += size;
        const size_t toHead = std::min(size, keep - std::min(keep, head.size()));
        head.append(data, toHead);
        tail.append(data + toHead, size - toHead);
        if (tail.size() > 4 * keep) tail.erase(0, tail.size() - keep);
    }

    // Control characters but line ends and tabs shown as '?', so that a library cannot steer
    // the terminal through the report.
    std::string shortened() const {
        const std::string last = tail.size() > keep ? tail.substr(tail.size() - keep) : tail;
        const size_t between = total - head.size() - last.size();
        std::string text =
            head + (between ? "\n[" + std::to_string(between) + " bytes left out]\n" : "") + last;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end()); // Windows' line ends
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') c = '?';
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    static constexpr size_t keep = 1024;
    std::string head, tail;
    size_t total = 0;
};

// What the child sends back: its stages and its outcome. Bounded, for a library that writes
// into every descriptor it finds.
struct Channel {
    std::string text;
    void add(const char* data, size_t size) {
        if (text.size() < (16u << 20)) text.append(data, size);
    }
    std::string lastStage() const {
        const size_t at = text.rfind(stageMarker);
        if (at == std::string::npos) return "";
        const size_t from = at + std::strlen(stageMarker);
        return text.substr(from, text.find('\n', from) - from);
    }
};

// Reads with readSome(chunk, room) what a child's pipe holds into keep.add(data, size);
// whether there was anything.
template <typename ReadSome, typename Keep> bool drain(ReadSome readSome, Keep& keep) {
    char chunk[1 << 16];
    // A bound on the rounds, for a writer faster than this reader.
    int round = 0;
    for (; round < 64; ++round) {
        const size_t got = readSome(chunk, sizeof chunk);
        if (got == 0) break;
        keep.add(chunk, got);
    }
    return round > 0;
}

// Reads what a child's two pipes hold: its channel to the parent into into, the library's
// output into captured; whether either held anything.
template <typename Pipe, typename ReadSome>
bool drainPipes(Pipe channel, Pipe output, ReadSome readSome, Channel& into, Captured& captured) {
    const bool some =
        drain([&](char* chunk, size_t room) { return readSome(channel, chunk, room); }, into);
    return drain([&](char* chunk, size_t room) { return readSome(output, chunk, room); },
                 captured) ||
           some;
}

// How a child ended by itself: crashed (with what), or with an exit status.
struct Ending {
    bool crashed = false;
    std::string what;
    unsigned long status = 0;
};

// A child process doing the work, in a process group (on Windows a job) of its own; its
// standard output and error go to one pipe, its outcome to another. error says why it did not
// start.
class Child {
public:
    explicit Child(const ChildWork& work);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string error;

    // Whether anything was waiting.
    bool read(Channel& into, Captured& captured);
    // How it ended, once it has ended by itself.
    std::optional<Ending> ended();
    uint64_t residentBytes() const;
    // Waits a moment for it to write or to end.
    void pause();
    // Whether a process it started runs on.
    bool othersLeft() const;
    // Stops it and every process it started.
    void stopAll();

private:
    // What the pipe holds, up to room bytes; 0 when it holds nothing or is closed.
#ifdef _WIN32
    static size_t readSome(HANDLE pipe, char* chunk, size_t room);

    HANDLE channel = nullptr, output = nullptr, process = nullptr, job = nullptr;
#else
    static size_t readSome(int descriptor, char* chunk, size_t room);

    pid_t pid = -1;
    bool reaped = false;
    int channel = -1, output = -1;
#endif
};

// The child's channel to its parent: taken from the number the parent gives, written to,
// and whether this process is a child with one.
void takeChannelToParent(unsigned long long channel);
void sendToParent(const std::string& text);
bool isChild();

// From the start of a child on: a crash ends it at once, without a dialog or a debugger.
void endCrashesAtOnce();

size_t threadCount();

} // namespace mphost::validate
