// The validator's catalogue: every check by name, with the rule it enforces, whether that rule
// is the interface's contract or a policy of the validator, and the function that runs it.
// Adding a check is adding an entry.
#pragma once

#include "subject.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mphost::validate {

enum class Basis { Contract, Policy };

// Thrown by a check that found a fault, saying what it saw.
struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Filled into result places, so that a check sees whether null was stored.
inline void* const garbage = reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A));

inline void require(bool holds, const std::string& otherwise) {
    if (!holds) throw CheckFailure(otherwise);
}

struct Settings {
    uint64_t seed = 0;
    double seconds = 1.0; // of audio at each sample rate, for the processing checks
};

struct Check {
    const char* name;
    const char* rule;
    Basis basis;
    void (*run)(Subject& subject, const Settings& settings);
};

const std::vector<Check>& catalogue();
const Check* findCheck(const std::string& name);
const char* basisName(Basis basis); // "contract" or "policy"

// The groups of the catalogue, one source each.
std::vector<Check> libraryChecks();
std::vector<Check> factoryChecks();
std::vector<Check> moduleChecks();
std::vector<Check> processingChecks();
std::vector<Check> guiChecks();

} // namespace mphost::validate
