// What a validation run found, as text for people and as JSON and JUnit XML for CI systems.
#pragma once

#include "isolation.h"

#include <string>
#include <vector>

namespace mphost::validate {

struct CheckRun {
    const Check* check;
    Outcome outcome;
};

struct LibraryRun {
    std::string path;
    std::string description; // where its description came from, or why there is none
    std::vector<CheckRun> checks;
};

struct Totals {
    int passed = 0, failed = 0, skipped = 0;
};
Totals totalsOf(const std::vector<LibraryRun>& runs);

// "PASS name", "FAIL name: why (contract: rule)" or "SKIP name: why"; later lines of a
// message indented.
std::string textLine(const CheckRun& run);
std::string toJson(const std::vector<LibraryRun>& runs, const Settings& settings);
std::string toJunit(const std::vector<LibraryRun>& runs, const Settings& settings);

} // namespace mphost::validate
