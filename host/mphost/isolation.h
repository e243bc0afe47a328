// Running one check: here, or in a child process with a time limit, so that a crash, a hang or
// an escaped exception fails that check and not the validator.
#pragma once

#include "catalogue.h"

#include <optional>
#include <string>

namespace mphost::validate {

struct Outcome {
    enum Status { Pass, Fail, Skip };
    Status status = Pass;
    std::string message; // why it failed or was skipped
    double seconds = 0.0;
};

Outcome runHere(const Check& check, const std::string& library, const std::string& descriptions,
                const Settings& settings);

// The child is this program again: natively a fork, on Windows a new process started with
// "validate LIBRARY --only NAME ... --child", which writes its outcome to standard output.
Outcome runIsolated(const Check& check, const std::string& library, const std::string& descriptions,
                    const Settings& settings, double timeLimit);

// The child's outcome as one line of text, and back.
std::string encodeOutcome(const Outcome& outcome);
std::optional<Outcome> decodeOutcome(const std::string& output);

// Prepares a child on Windows: a crash ends it at once with the exception's code, without a
// dialog or a debugger. Nothing to do elsewhere.
void becomeChild();

} // namespace mphost::validate
