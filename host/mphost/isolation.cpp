/*
 * Turns whatever a check does into an Outcome, in this process or across a pipe from a child.
 * runHere is the inner layer: it maps exceptions to a status, and encodeOutcome writes the result
 * as one marked line. runIsolated is the outer layer, written once per platform: it starts the
 * child, waits for it within the limit, and then judges a timeout first, a crash second and the
 * decoded line last. The Windows child has to call becomeChild before its check, since the parent
 * recognises a crash by the exit code set there; the forked child calls runHere directly.
 */
#include "isolation.h"

#include "plugin_library.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mphost::validate {
namespace {

// On Windows the child's standard output also carries whatever the check or the library prints, so
// the outcome needs a mark to be found by.
constexpr const char* marker = "mphost-outcome ";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Outcome failed(std::string message) {
    return Outcome{Outcome::Fail, std::move(message)};
}

std::string limitText(double timeLimit) {
    char text[64];
    std::snprintf(text, sizeof text, "did not finish within %g s and was stopped", timeLimit);
    return text;
}

} // namespace

Outcome runHere(const Check& check, const std::string& library, const std::string& descriptions,
                const Settings& settings) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    try {
        // Built inside the try, so that an exception from its constructor also becomes a Fail. A
        // check that returns normally leaves the default status, Pass.
        Subject subject(library, descriptions);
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
    outcome.seconds = secondsSince(start);
    return outcome;
}

std::string encodeOutcome(const Outcome& outcome) {
    // dump escapes line breaks inside the message, so the newline added at the end is the only one
    // and closes the record. A Fail with message x after 0.5 s gives mphost-outcome
    // {"message":"x","seconds":0.5,"status":1}.
    const nlohmann::json json = {{"status", int(outcome.status)},
                                 {"message", outcome.message},
                                 {"seconds", outcome.seconds}};
    return marker + json.dump() + "\n";
}

std::optional<Outcome> decodeOutcome(const std::string& output) {
    // The last marker counts, because the outcome is written after the check has run and earlier
    // output may contain anything.
    const size_t at = output.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = output.find('\n', at);
    // With exceptions turned off, parse returns a discarded value for a line that was cut short,
    // and the caller then reports a missing outcome.
    const auto json = nlohmann::json::parse(
        output.substr(at + std::strlen(marker),
                      end == std::string::npos ? end : end - at - std::strlen(marker)),
        nullptr, false);
    if (json.is_discarded() || !json.contains("status")) return std::nullopt;
    return Outcome{Outcome::Status(json["status"].get<int>()), json["message"].get<std::string>(),
                   json["seconds"].get<double>()};
}

#ifdef _WIN32
namespace {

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
    // The exception code becomes the exit code, which runIsolated reads back: an access violation
    // ends the child with 0xC0000005.
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

void becomeChild() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endWithTheCode);
}

Outcome runIsolated(const Check& check, const std::string& library, const std::string& descriptions,
                    const Settings& settings, double timeLimit) {
    const auto start = std::chrono::steady_clock::now();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    char numbers[96];
    // %.17g carries a double through text unchanged, so the child gets exactly the parent's
    // settings.
    std::snprintf(numbers, sizeof numbers, " --seed %llu --seconds %.17g",
                  static_cast<unsigned long long>(settings.seed), settings.seconds);
    // The check's name goes unquoted, so it must not contain a space. The time limit is not passed
    // on, as the parent enforces it.
    std::wstring command = L"\"" + std::wstring(self) + L"\" validate \"" + widen(library) +
                           L"\" --only " + widen(check.name) + widen(numbers) +
                           L" --descriptions \"" + widen(descriptions) + L"\" --child";

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // Room for all the child writes, so that it never waits for the parent to read.
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 1 << 20))
        return failed("cannot make a pipe to a child process");
    // Both ends were created inheritable; the child is to get the write end alone.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &child);
    // The parent must give up its own copy, or ReadFile below would wait forever for the pipe to
    // close after the child has ended.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return failed("cannot start a child process (error " + std::to_string(GetLastError()) +
                      ")");
    }
    Outcome outcome;
    if (WaitForSingleObject(child.hProcess, DWORD(timeLimit * 1000)) == WAIT_TIMEOUT) {
        TerminateProcess(child.hProcess, 1);
        // TerminateProcess only requests the end, so this waits until the child is really gone.
        WaitForSingleObject(child.hProcess, INFINITE);
        outcome = failed(limitText(timeLimit));
    } else {
        std::string output;
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
            output.append(chunk, got);
        DWORD code = 0;
        GetExitCodeProcess(child.hProcess, &code);
        char text[96];
        std::snprintf(text, sizeof text, "crashed: exception 0x%08lX%s",
                      static_cast<unsigned long>(code), exceptionName(code));
        // Tested before the output is decoded, so a crash during unloading fails the check even if
        // an outcome was already written.
        if (code >= 0xC0000000u)
            outcome = failed(text);
        else if (auto decoded = decodeOutcome(output))
            outcome = *decoded;
        else
            outcome = failed("ended with status " + std::to_string(code) + " and no outcome");
    }
    CloseHandle(readEnd);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    // Replaces the child's own figure with the whole time, process start included.
    outcome.seconds = secondsSince(start);
    return outcome;
}

#else

void becomeChild() {}

Outcome runIsolated(const Check& check, const std::string& library, const std::string& descriptions,
                    const Settings& settings, double timeLimit) {
    const auto start = std::chrono::steady_clock::now();
    int ends[2];
    if (pipe(ends) != 0) return failed("cannot make a pipe to a child process");
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t child = fork();
    if (child < 0) return failed("cannot fork a child process");
    if (child == 0) {
        close(ends[0]);
        const std::string text = encodeOutcome(runHere(check, library, descriptions, settings));
        for (size_t done = 0; done < text.size();) {
            const ssize_t wrote = write(ends[1], text.data() + done, text.size() - done);
            // A partial line is left behind here, which the parent treats as no outcome.
            if (wrote <= 0) break;
            done += size_t(wrote);
        }
        _exit(0); // no exit handlers: they belong to the parent
    }
    // While the parent held a write end, read would never report the end of the output.
    close(ends[1]);
    std::string output;
    bool timedOut = false;
    for (;;) {
        const double left = timeLimit - secondsSince(start);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{ends[0], POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would
        // return at once and spin instead of waiting 1 ms.
        if (poll(&readable, 1, int(left * 1000) + 1) == 0) continue;
        char chunk[4096];
        const ssize_t got = read(ends[0], chunk, sizeof chunk);
        if (got <= 0) break; // the child has ended
        output.append(chunk, size_t(got));
    }
    close(ends[0]);
    // Has to come before waitpid, which would otherwise block on a child that hangs.
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome;
    // Tested first, because a child killed for its timeout also counts as signalled and would be
    // reported as crashed.
    if (timedOut)
        outcome = failed(limitText(timeLimit));
    else if (WIFSIGNALED(status))
        outcome = failed(std::string("crashed: ") + strsignal(WTERMSIG(status)));
    else if (auto decoded = decodeOutcome(output))
        outcome = *decoded;
    else
        outcome =
            failed("ended with status " + std::to_string(WEXITSTATUS(status)) + " and no outcome");
    outcome.seconds = secondsSince(start);
    return outcome;
}

#endif

} // namespace mphost::validate
