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

// Each line of text after the given number of spaces.
std::string indentedBy(const std::string& text, int spaces);

// "PASS name", "FAIL name: why (contract: rule)" or "SKIP name: why"; later lines of a
// message indented; what the library wrote below.
std::string textLine(const CheckRun& run);
// "seconds" is the setting (audio per sample rate); "elapsedSeconds" the run's wall time.
std::string toJson(const std::vector<LibraryRun>& runs, const Settings& settings,
                   double elapsedSeconds);
std::string toJunit(const std::vector<LibraryRun>& runs, const Settings& settings);

} // namespace mphost::validate
