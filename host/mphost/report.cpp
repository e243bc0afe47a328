/*
 * Turns the results of checks on libraries into three forms: a line of text per check, a JSON
 * document and a JUnit XML document. The functions only read the runs and return strings. Both
 * documents take their counts from totalsOf, so they agree with each other, while each form guards
 * a library's text in its own way: indenting it, replacing invalid UTF-8 or escaping it.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace mphost::validate {
namespace {

const char* statusWord(Outcome::Status status) {
    return status == Outcome::Pass ? "pass" : status == Outcome::Fail ? "fail" : "skip";
}

// Goes through the text once, so the ampersand of a replacement is not escaped again. Single
// quotes can stay, since the attributes written here are in double quotes. The cast to unsigned
// char matters: where char is signed, bytes from 0x80 on would be negative and be dropped as
// control characters, taking all non-ASCII text with them.
std::string escapedXml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            // XML 1.0 allows no other control characters.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') escaped += c;
        }
    }
    return escaped;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Looks for both kinds of slash, so that Windows paths work as well; a path without one is
// returned whole.
std::string libraryName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The margin goes before the first line and after every newline, even a final one: "a\n" by 2
// gives "  a\n  ". Empty text gives the margin alone.
std::string indentedBy(const std::string& text, int spaces) {
    const std::string margin(size_t(spaces), ' ');
    std::string result = margin;
    for (char c : text)
        result += c == '\n' ? "\n" + margin : std::string(1, c);
    return result;
}

// The conditional picks one of three counters of the same type and yields the counter itself, not
// a copy, which is why it can be incremented.
Totals totalsOf(const std::vector<LibraryRun>& runs) {
    Totals totals;
    for (const LibraryRun& library : runs)
        for (const CheckRun& run : library.checks)
            ++(run.outcome.status == Outcome::Pass   ? totals.passed
               : run.outcome.status == Outcome::Fail ? totals.failed
                                                     : totals.skipped);
    return totals;
}

std::string textLine(const CheckRun& run) {
    const Check& check = *run.check;
    std::string line;
    switch (run.outcome.status) {
    case Outcome::Pass:
        line = std::string("PASS ") + check.name;
        break;
    case Outcome::Skip:
        line = std::string("SKIP ") + check.name + ": " + run.outcome.message;
        break;
    default:
        // The message follows the check's name on the same line, so the margin of its first line
        // is cut off again and only later lines keep theirs: "a\nb" becomes "a", then "b" indented
        // by 4. An empty message is fine, as the margin alone is still 4 long.
        line = std::string("FAIL ") + check.name + ": " +
               indentedBy(run.outcome.message, 4).substr(4) + "\n    (" + basisName(check.basis) +
               ": " + check.rule + ")";
    }
    // Applies to every status, so a check that passed also shows what the library printed.
    if (!run.outcome.output.empty())
        line += "\n    output of the library:\n" + indentedBy(run.outcome.output, 6);
    return line;
}

std::string toJson(const std::vector<LibraryRun>& runs, const Settings& settings,
                   double elapsedSeconds) {
    nlohmann::json libraries = nlohmann::json::array();
    for (const LibraryRun& library : runs) {
        // In nlohmann::json a braced list made up only of pairs that begin with a string becomes
        // an object; one entry of another shape would turn it into an array.
        nlohmann::json checks = nlohmann::json::array();
        for (const CheckRun& run : library.checks)
            checks.push_back({{"name", run.check->name},
                              {"rule", run.check->rule},
                              {"basis", basisName(run.check->basis)},
                              {"result", statusWord(run.outcome.status)},
                              {"message", run.outcome.message},
                              {"output", run.outcome.output},
                              {"seconds", run.outcome.seconds}});
        libraries.push_back(
            {{"path", library.path}, {"description", library.description}, {"checks", checks}});
    }
    const Totals totals = totalsOf(runs);
    // The default json type keeps its keys sorted, so they come out alphabetically, elapsedSeconds
    // first, whatever their order here.
    const nlohmann::json json = {{"seed", settings.seed},
                                 {"seconds", settings.seconds},
                                 {"elapsedSeconds", elapsedSeconds},
                                 {"libraries", libraries},
                                 {"passed", totals.passed},
                                 {"failed", totals.failed},
                                 {"skipped", totals.skipped}};
    // A library's text need not be UTF-8.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string toJunit(const std::vector<LibraryRun>& runs, const Settings& settings) {
    // The count of tests at the top includes the skipped ones, as the size of the list of checks
    // does for each suite below.
    const Totals all = totalsOf(runs);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"mphost validate\" tests=\"" +
           std::to_string(all.passed + all.failed + all.skipped) + "\" failures=\"" +
           std::to_string(all.failed) + "\">\n";
    for (const LibraryRun& library : runs) {
        // A list of one library, so that the same counting serves a single suite; the library's
        // run is copied for it.
        const Totals totals = totalsOf({library});
        // The sum of the checks' own times, not the time that passed from start to end.
        double time = 0.0;
        for (const CheckRun& run : library.checks)
            time += run.outcome.seconds;
        xml += "  <testsuite name=\"" + escapedXml(library.path) + "\" tests=\"" +
               std::to_string(library.checks.size()) + "\" failures=\"" +
               std::to_string(totals.failed) + "\" errors=\"0\" skipped=\"" +
               std::to_string(totals.skipped) + "\" time=\"" + seconds(time) + "\">\n";
        xml += "    <properties>\n      <property name=\"seed\" value=\"" +
               std::to_string(settings.seed) + "\"/>\n    </properties>\n";
        for (const CheckRun& run : library.checks) {
            xml += "    <testcase name=\"" + std::string(run.check->name) + "\" classname=\"" +
                   escapedXml(libraryName(library.path)) + "\" time=\"" +
                   seconds(run.outcome.seconds) + "\"";
            // A failure carries its message twice, in the attribute and as the element's text. XML
            // parsers turn line breaks in an attribute into blanks, so only the text keeps the
            // lines apart.
            const std::string message = escapedXml(run.outcome.message);
            if (run.outcome.status == Outcome::Pass)
                xml += "/>\n";
            else if (run.outcome.status == Outcome::Skip)
                xml += ">\n      <skipped message=\"" + message + "\"/>\n    </testcase>\n";
            else
                xml += ">\n      <failure message=\"" + message + "\" type=\"" +
                       basisName(run.check->basis) + "\">" + message + "\n(" +
                       basisName(run.check->basis) + ": " + escapedXml(run.check->rule) +
                       ")</failure>\n    </testcase>\n";
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

} // namespace mphost::validate
