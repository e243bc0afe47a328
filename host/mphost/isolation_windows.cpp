// The isolation's Windows part: a child is this program again, in a job of its own.
#include "isolation_platform.h"

#include "files/file_names.h"

#include <cstdio>

#include <psapi.h>
#include <tlhelp32.h>

namespace mphost::validate {
namespace {

// Starts this program again as a child inside a job, and gives that child the means to answer. The
// constructor puts the number of the channel's writing end on the command line; the child stores
// it here through takeChannelToParent, and sendToParent writes to it. In a process that was given
// no channel it stays null, which is how isChild tells the two apart. The parent meanwhile polls
// the pipes and the process handle, and stopAll ends the job before the destructor closes the
// handles.
HANDLE channelToParent = nullptr;

// The names begin with a space and unknown codes give an empty string, so ended() can append the
// result directly to the number.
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
    // The exception's code becomes the exit code, from which Child::ended in the parent recognises
    // the crash; no exit handlers run on the way.
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Digits need no quoting, whereas the quotes and spaces of JSON would be taken apart on a command
// line.
std::string hex(const std::string& bytes) {
    std::string text;
    // Unsigned, so that a byte of 0x80 or more does not give a negative index: 0xE9 becomes "e9".
    for (unsigned char c : bytes) {
        text += "0123456789abcdef"[c >> 4];
        text += "0123456789abcdef"[c & 15];
    }
    return text;
}

} // namespace

void takeChannelToParent(unsigned long long channel) {
    channelToParent = reinterpret_cast<HANDLE>(uintptr_t(channel));
}

void sendToParent(const std::string& text) {
    DWORD wrote = 0;
    // A write may take less than was offered, so each round goes on after the bytes already
    // written; a failed one gives up silently.
    for (size_t done = 0; done < text.size(); done += wrote)
        if (!WriteFile(channelToParent, text.data() + done, DWORD(text.size() - done), &wrote,
                       nullptr) ||
            wrote == 0)
            return;
}

bool isChild() {
    return channelToParent != nullptr;
}

void endCrashesAtOnce() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endWithTheCode);
}

size_t threadCount() {
    size_t count = 0;
    // The snapshot holds the threads of the whole system whatever process id is passed, hence the
    // comparison with this process's id below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

Child::Child(const ChildWork& work) {
    // TRUE makes both ends of each pipe inheritable; the child needs the writing ends.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE channelEnd = nullptr, outputEnd = nullptr;
    if (!CreatePipe(&channel, &channelEnd, &inherited, 1 << 20)) {
        error = "cannot make a pipe to a child process";
        return;
    }
    if (!CreatePipe(&output, &outputEnd, &inherited, 1 << 20)) {
        // The reading end in channel is a member and is left to the destructor, which also runs
        // after this early return.
        CloseHandle(channelEnd);
        error = "cannot make a pipe to a child process";
        return;
    }
    // The reading ends stay with the parent; if the child inherited them, its writes would not
    // fail once the parent is gone.
    SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // An inherited handle has the same value in the child, so its number is enough to pass it on.
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + widen(work.verb) + L" --child " +
                           std::to_wstring(reinterpret_cast<uintptr_t>(channelEnd)) + L":" +
                           widen(hex(work.request.dump()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    // Both streams share one pipe, which keeps their writes in the order they arrive.
    startup.hStdOutput = outputEnd;
    startup.hStdError = outputEnd;
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // When the last handle to the job closes, even because the parent died, Windows ends the
    // processes in it.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    PROCESS_INFORMATION child{};
    // Under load Wine now and then loses a new process before it has run a line of ours
    // (ERROR_INTERNAL_ERROR); nothing of the library has run then, so starting again is safe.
    BOOL started = FALSE;
    DWORD failure = 0;
    // Up to three attempts, with pauses of 100 ms and 200 ms before the second and third.
    for (int attempt = 0; !started && attempt < 3; ++attempt) {
        if (attempt > 0) Sleep(50 << attempt);
        // Suspended, so that it joins the job before it runs a line; otherwise a process it
        // started early could stay outside.
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                 nullptr, nullptr, &startup, &child);
        failure = started ? 0 : GetLastError(); // before the handles are closed
        // Also leaves the loop after success, where failure is 0.
        if (failure != ERROR_INTERNAL_ERROR) break;
    }
    // The parent's copies of the writing ends go, whether or not the child started, so that the
    // pipes can break once the child's side is closed.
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

Child::~Child() {
    // Comes first because it needs the job and process handles closed below.
    stopAll();
    for (HANDLE handle : {channel, output, process, job})
        if (handle) CloseHandle(handle);
}

bool Child::read(Channel& into, Captured& captured) {
    return drainPipes(channel, output, readSome, into, captured);
}

std::optional<Ending> Child::ended() {
    // A timeout of 0 merely asks whether the process has ended.
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    char text[64];
    std::snprintf(text, sizeof text, "exception 0x%08lX%s", static_cast<unsigned long>(code),
                  exceptionName(code));
    // Codes from 0xC0000000 up are Windows' error statuses: 0xC0000005 counts as a crash by access
    // violation, 1 as an ordinary exit status. The text is filled in for both, but runInChild uses
    // it for a crash alone.
    return Ending{code >= 0xC0000000u, text, code};
}

uint64_t Child::residentBytes() const {
    PROCESS_MEMORY_COUNTERS counters{};
    // A failed query gives 0, which never exceeds the memory limit.
    return GetProcessMemoryInfo(process, &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

void Child::pause() {
    // Returns early when the child ends; output does not wake it, so that waits up to 10 ms.
    WaitForSingleObject(process, 10);
}

// Meaningful once the first process has ended, since until then that process itself is counted as
// active. Without a job the answer is false.
bool Child::othersLeft() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return job &&
           QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                     sizeof accounting, nullptr) &&
           accounting.ActiveProcesses > 0;
}

void Child::stopAll() {
    if (job) TerminateJobObject(job, 1);
    if (process) {
        // Reaches the child even if there is no job or it could not be assigned to one.
        TerminateProcess(process, 1);
        // Termination is asynchronous, so this waits until the process is really gone.
        WaitForSingleObject(process, INFINITE);
    }
}

size_t Child::readSome(HANDLE pipe, char* chunk, size_t room) {
    DWORD waiting = 0, got = 0;
    // ReadFile would block on an empty pipe, so the waiting bytes are counted first and no more
    // than those are asked for. A broken pipe gives 0, just as an empty one does.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0 ||
        !ReadFile(pipe, chunk, std::min(waiting, DWORD(room)), &got, nullptr))
        return 0;
    return got;
}

} // namespace mphost::validate
