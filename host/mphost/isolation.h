// Running a library's code: here, or in a child process with a deadline and a memory limit, so
// that a crash, a hang, an exit, a flood of output or of memory ends that child and not the
// validator.
#pragma once

#include "validate/catalogue.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace mphost::validate {

struct Outcome {
    enum Status { Pass, Fail, Skip };
    Outcome() = default;
    Outcome(Status status, std::string message, double seconds = 0.0)
        : status(status), message(std::move(message)), seconds(seconds) {}

    Status status = Pass;
    std::string message; // why it failed or was skipped; what a child sends back
    double seconds = 0.0;
    std::string output;    // what the library wrote to standard output and error, shortened
    std::string stoppedAt; // where a child stopped at its deadline had got to (see tellParent)
};

// Runs the check on a Subject of its own, which loads the library, and unloads it after.
Outcome runHere(const Check& check, const std::string& library, const std::string& descriptions,
                const Settings& settings, const Hung& hung);

struct Limits {
    double seconds = 60.0;
    size_t memoryMiB = 2048; // resident memory
};

// Work for a child process. Natively the child is a fork that calls run(request); on Windows it
// is this program again, "<verb> --child <channel>:<request>", whose verb hands its --child
// argument to serveParent with the same run.
struct ChildWork {
    const char* verb;
    nlohmann::json request;
    std::function<Outcome(const nlohmann::json& request)> run;
};

// The child in a process group (on Windows a job) of its own, stopped as a whole at its
// deadline, when its resident memory passes the limit, and when it ends; what the library
// writes is kept, shortened, in Outcome::output.
Outcome runInChild(const ChildWork& work, const Limits& limits);

// The child's side on Windows: does the work the --child argument carries and sends the
// outcome back; false when the argument is not one a parent gives.
bool serveParent(const std::string& childArgument,
                 const std::function<Outcome(const nlohmann::json&)>& run);

// The child's outcome as one line of text, and back.
std::string encodeOutcome(const Outcome& outcome);
std::optional<Outcome> decodeOutcome(const std::string& output);

} // namespace mphost::validate
