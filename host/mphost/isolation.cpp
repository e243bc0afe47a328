#include "isolation.h"

#include "files/file_names.h"
#include "library/plugin_library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mphost::validate {
namespace {

constexpr const char* marker = "mphost-outcome ";
constexpr const char* stageMarker = "mphost-stage ";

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

// The parent's request, sent as hexadecimal digits on the command line of a child on Windows.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// How a child ended by itself: crashed (with what), or with an exit status.
struct Ending {
    bool crashed = false;
    std::string what;
    unsigned long status = 0;
};

#ifdef _WIN32
HANDLE channelToParent = nullptr;

void sendToParent(const std::string& text) {
    DWORD wrote = 0;
    for (size_t done = 0; done < text.size(); done += wrote)
        if (!WriteFile(channelToParent, text.data() + done, DWORD(text.size() - done), &wrote,
                       nullptr) ||
            wrote == 0)
            return;
}
#else
int channelToParent = -1;

void sendToParent(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(channelToParent, text.data() + done, text.size() - done);
        if (wrote <= 0) return;
        done += size_t(wrote);
    }
}
#endif

bool isChild() {
#ifdef _WIN32
    return channelToParent != nullptr;
#else
    return channelToParent >= 0;
#endif
}

size_t threadCount() {
#ifdef _WIN32
    size_t count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
#else
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
#endif
}

// Threads the library started that still run once it is unloaded; a thread that is on its way
// out gets a moment.
size_t threadsLeft(size_t before) {
    for (int wait = 0; wait < 40 && threadCount() > before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t now = threadCount();
    return now > before ? now - before : 0;
}

} // namespace

void tellParent(const std::string& stage) {
    if (isChild()) sendToParent(stageMarker + stage + "\n");
}

Outcome runHere(const Check& check, const std::string& library, const std::string& descriptions,
                const Settings& settings, const Hung& hung) {
    const auto start = std::chrono::steady_clock::now();
    const size_t threads = threadCount();
    Outcome outcome;
    try {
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
    if (const size_t left = threadsLeft(threads); left > 0 && outcome.status != Outcome::Fail)
        outcome = failed("the library left " + std::to_string(left) +
                         (left == 1 ? " thread" : " threads") + " running after it was unloaded");
    outcome.seconds = secondsSince(start);
    return outcome;
}

std::string encodeOutcome(const Outcome& outcome) {
    const nlohmann::json json = {{"status", int(outcome.status)},
                                 {"message", outcome.message},
                                 {"seconds", outcome.seconds}};
    // A library's text need not be UTF-8.
    return marker + json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Outcome> decodeOutcome(const std::string& output) {
    const size_t at = output.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + std::strlen(marker);
    const auto json =
        nlohmann::json::parse(output.substr(from, output.find('\n', from) - from), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("status")) return std::nullopt;
    try {
        return Outcome{Outcome::Status(json.at("status").get<int>()),
                       json.at("message").get<std::string>(), json.at("seconds").get<double>()};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

namespace {

#ifdef _WIN32

const char* exceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return " (access violation)";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return " (illegal instruction)";
    case EXCEPTION_STACK_OVERFLOW:
        return " (stack overflow)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return " (integer division by zero)";
    default:
        return "";
    }
}

LONG WINAPI endWithTheCode(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

std::string hex(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        text += "0123456789abcdef"[c >> 4];
        text += "0123456789abcdef"[c & 15];
    }
    return text;
}

// This program again, in a job of its own; its standard output and error go to one pipe, its
// outcome to another.
class Child {
public:
    explicit Child(const ChildWork& work) {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE channelEnd = nullptr, outputEnd = nullptr;
        if (!CreatePipe(&channel, &channelEnd, &inherited, 1 << 20)) {
            error = "cannot make a pipe to a child process";
            return;
        }
        if (!CreatePipe(&output, &outputEnd, &inherited, 1 << 20)) {
            CloseHandle(channelEnd);
            error = "cannot make a pipe to a child process";
            return;
        }
        SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" " + widen(work.verb) +
                               L" --child " +
                               std::to_wstring(reinterpret_cast<uintptr_t>(channelEnd)) + L":" +
                               widen(hex(work.request.dump()));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = outputEnd;
        startup.hStdError = outputEnd;
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job)
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        PROCESS_INFORMATION child{};
        // Under load Wine now and then loses a new process before it has run a line of ours
        // (ERROR_INTERNAL_ERROR); nothing of the library has run then, so starting again is safe.
        BOOL started = FALSE;
        DWORD failure = 0;
        for (int attempt = 0; !started && attempt < 3; ++attempt) {
            if (attempt > 0) Sleep(50 << attempt);
            started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED, nullptr, nullptr, &startup, &child);
            failure = started ? 0 : GetLastError(); // before the handles are closed
            if (failure != ERROR_INTERNAL_ERROR) break;
        }
        CloseHandle(channelEnd);
        CloseHandle(outputEnd);
        if (!started) {
            error = "cannot start a child process (error " + std::to_string(failure) + ")";
            return;
        }
        process = child.hProcess;
        if (job) AssignProcessToJobObject(job, process);
        ResumeThread(child.hThread);
        CloseHandle(child.hThread);
    }

    ~Child() {
        stopAll();
        for (HANDLE handle : {channel, output, process, job})
            if (handle) CloseHandle(handle);
    }

    std::string error;

    // Whether anything was waiting.
    bool read(Channel& into, Captured& captured) {
        return drainPipes(channel, output, readSome, into, captured);
    }

    std::optional<Ending> ended() {
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        char text[64];
        std::snprintf(text, sizeof text, "exception 0x%08lX%s", static_cast<unsigned long>(code),
                      exceptionName(code));
        return Ending{code >= 0xC0000000u, text, code};
    }

    uint64_t residentBytes() const {
        PROCESS_MEMORY_COUNTERS counters{};
        return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.WorkingSetSize
                                                                         : 0;
    }

    void pause() { WaitForSingleObject(process, 10); }

    bool othersLeft() const {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        return job &&
               QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                         sizeof accounting, nullptr) &&
               accounting.ActiveProcesses > 0;
    }

    void stopAll() {
        if (job) TerminateJobObject(job, 1);
        if (process) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
    }

private:
    // What the pipe holds, up to room bytes; 0 when it holds nothing or is closed.
    static size_t readSome(HANDLE pipe, char* chunk, size_t room) {
        DWORD waiting = 0, got = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0 ||
            !ReadFile(pipe, chunk, std::min(waiting, DWORD(room)), &got, nullptr))
            return 0;
        return got;
    }

    HANDLE channel = nullptr, output = nullptr, process = nullptr, job = nullptr;
};

#else

void setNonBlocking(int descriptor) {
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// A fork in a process group of its own; its standard output and error go to one pipe, its
// outcome to another.
class Child {
public:
    explicit Child(const ChildWork& work) {
        int channelEnds[2], outputEnds[2];
        if (pipe(channelEnds) != 0) {
            error = "cannot make a pipe to a child process";
            return;
        }
        if (pipe(outputEnds) != 0) {
            close(channelEnds[0]);
            close(channelEnds[1]);
            error = "cannot make a pipe to a child process";
            return;
        }
        std::fflush(nullptr); // nothing buffered may be written twice
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            close(channelEnds[0]);
            close(outputEnds[0]);
            const int nothing = open("/dev/null", O_RDONLY);
            dup2(nothing, 0);
            dup2(outputEnds[1], 1);
            dup2(outputEnds[1], 2);
            channelToParent = channelEnds[1];
            // No exit handlers, and no unwinding into the parent's code: they are the parent's.
            try {
                sendToParent(encodeOutcome(work.run(work.request)));
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        close(channelEnds[1]);
        close(outputEnds[1]);
        channel = channelEnds[0];
        output = outputEnds[0];
        if (pid < 0) {
            error = "cannot fork a child process";
            return;
        }
        setpgid(pid, pid); // here too, so that the group exists whichever runs first
        setNonBlocking(channel);
        setNonBlocking(output);
    }

    ~Child() {
        stopAll();
        for (int descriptor : {channel, output})
            if (descriptor >= 0) close(descriptor);
    }

    std::string error;

    // Whether anything was waiting.
    bool read(Channel& into, Captured& captured) {
        return drainPipes(channel, output, readSome, into, captured);
    }

    std::optional<Ending> ended() {
        int status = 0;
        if (reaped || waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
        reaped = true;
        if (WIFSIGNALED(status)) return Ending{true, strsignal(WTERMSIG(status)), 0};
        return Ending{false, "", static_cast<unsigned long>(WEXITSTATUS(status))};
    }

    uint64_t residentBytes() const {
        unsigned long size = 0, resident = 0;
        const std::string statm = "/proc/" + std::to_string(pid) + "/statm";
        if (FILE* file = std::fopen(statm.c_str(), "r")) {
            if (std::fscanf(file, "%lu %lu", &size, &resident) != 2) resident = 0;
            std::fclose(file);
        }
        return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
    }

    void pause() {
        pollfd readable[2] = {{channel, POLLIN, 0}, {output, POLLIN, 0}};
        poll(readable, 2, 10);
    }

    // The group outlives its first process while a process it started runs.
    bool othersLeft() const { return kill(-pid, 0) == 0; }

    // While the first process is not reaped its id is the group's; after, only while the group
    // has members, so that the id cannot have gone to another group.
    void stopAll() {
        if (pid <= 0) return;
        if (reaped) {
            if (othersLeft()) kill(-pid, SIGKILL);
            return;
        }
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        reaped = true;
    }

private:
    // What the pipe holds, up to room bytes; 0 when it holds nothing or is closed.
    static size_t readSome(int descriptor, char* chunk, size_t room) {
        const ssize_t got = ::read(descriptor, chunk, room);
        return got > 0 ? size_t(got) : 0;
    }

    pid_t pid = -1;
    bool reaped = false;
    int channel = -1, output = -1;
};

#endif

} // namespace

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
        if ((ending = child.ended())) break;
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
        if (!busy) child.pause();
    }
    child.read(channel, output); // what the pipes still hold
    const bool othersLeft = ending && child.othersLeft();
    child.stopAll();

    Outcome outcome;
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
    if (othersLeft)
        outcome = failed("left processes running when it ended (stopped)" +
                         (outcome.status == Outcome::Fail ? "; " + outcome.message : ""));
    outcome.output = output.shortened();
    outcome.seconds = secondsSince(start);
    return outcome;
}

bool serveParent(const std::string& childArgument,
                 const std::function<Outcome(const nlohmann::json&)>& run) {
#ifdef _WIN32
    // A crash ends the child at once with the exception's code, without a dialog or a debugger.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endWithTheCode);
#endif
    try {
        const size_t colon = childArgument.find(':');
        const auto request = nlohmann::json::parse(unhex(childArgument.substr(colon + 1)));
        const unsigned long long channel = std::stoull(childArgument.substr(0, colon));
#ifdef _WIN32
        channelToParent = reinterpret_cast<HANDLE>(uintptr_t(channel));
#else
        channelToParent = int(channel);
#endif
        sendToParent(encodeOutcome(run(request)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace mphost::validate
