// mphost validate: runs the catalogue of checks on module libraries.
#include "catalogue.h"
#include "commands.h"
#include "isolation.h"
#include "plugin_library.h"
#include "report.h"

#include <fstream>
#include <iostream>
#include <random>

namespace mphost::cli {
namespace {

using namespace mphost::validate;

// The option parser writes straight into these members, so the object must outlive the parsing;
// addValidateCommand shares its ownership with the callback.
struct Options {
    std::vector<std::string> libraries;
    std::vector<std::string> only;
    Settings settings;
    // Tells a seed given on the command line, even 0, from none at all.
    bool seedGiven = false;
    bool json = false, inProcess = false, list = false, markdown = false, child = false;
    std::string junit;
    std::string descriptions = MPHOST_DESCRIPTIONS_DIR;
    // In seconds for each check. Only runIsolated gets it, so it has no effect with --in-process.
    double timeLimit = 60.0;
};

// Bad input: one line naming the problem, exit status 2.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bare "|" would end a Markdown table cell early: "a|b" becomes "a\|b".
std::string escapedCell(const std::string& text) {
    std::string cell;
    for (char c : text)
        cell += c == '|' ? std::string("\\|") : std::string(1, c);
    return cell;
}

void listCatalogue(bool markdown) {
    if (markdown) std::cout << "| Check | Rule | Basis |\n|---|---|---|\n";
    for (const Check& check : catalogue())
        if (markdown)
            std::cout << "| `" << check.name << "` | " << escapedCell(check.rule) << " | "
                      << basisName(check.basis) << " |\n";
        else
            std::cout << check.name << " (" << basisName(check.basis) << "): " << check.rule
                      << "\n";
}

// The pointers lead into the catalogue and stay in the results until the reports are written, so
// the catalogue's checks must not move meanwhile. Checks run in the order of --only, and a name
// given twice runs twice.
std::vector<const Check*> selected(const Options& options) {
    std::vector<const Check*> checks;
    if (options.only.empty()) {
        for (const Check& check : catalogue())
            checks.push_back(&check);
        return checks;
    }
    for (const std::string& name : options.only) {
        const Check* check = findCheck(name);
        // Thrown before a library is touched, so a misspelt name does not cost a partial run.
        if (!check)
            throw BadInput("--only: no check named \"" + name + "\" (mphost validate --list)");
        checks.push_back(check);
    }
    return checks;
}

// The library's absolute path, which every later step takes, whatever a library does to
// the working directory.
std::string requireLibraryFile(const std::string& path) {
    try {
        return checkLibraryFile(path);
    } catch (const std::exception& e) {
        // Rethrown as BadInput so that the command ends with status 2 and one line, not as a
        // failed check.
        throw BadInput(e.what());
    }
}

std::string describedBy(const std::string& path, const std::string& descriptions) {
    try {
        PluginLibrary library(path);
        const auto found = findDescription(library, path, descriptions);
        return found ? found->source : "none found";
    } catch (const std::exception&) {
        // A library that does not load still goes through the checks, which report on it; here the
        // failure becomes only a remark in the heading.
        return "unknown: the library does not load";
    }
}

// Returns 0 when no check failed and 1 when one did; BadInput leaves it as an exception that the
// callback turns into 2. It changes options: paths become absolute and a missing seed is filled
// in.
int validate(Options& options) {
    // Comes first because listing needs no library.
    if (options.list) {
        listCatalogue(options.markdown);
        return 0;
    }
    if (options.libraries.empty()) throw BadInput("no library given");
    const std::vector<const Check*> checks = selected(options);
    // All paths are resolved before the first library is loaded, since a loaded one may change the
    // working directory that relative paths depend on.
    for (std::string& path : options.libraries)
        path = requireLibraryFile(path);
    // A child runs one check on one library, the first of each. Its outcome travels as encoded
    // text on standard output, so the status is 0 even for a failed check, and the branch returns
    // before the heading or a new seed could come into play.
    if (options.child) {
        becomeChild();
        std::cout << encodeOutcome(runHere(*checks.front(), options.libraries.front(),
                                           options.descriptions, options.settings))
                  << std::flush;
        return 0;
    }
    // Drawn once for the whole run, so that the one seed printed below replays any of its checks.
    if (!options.seedGiven) options.settings.seed = std::random_device{}();

    // With --json, standard output is kept for the JSON alone and the readable text goes to
    // standard error.
    std::ostream& text = options.json ? std::cerr : std::cout;
    text << "mphost validate: seed " << options.settings.seed << ", " << options.settings.seconds
         << " s of audio at each sample rate" << (options.inProcess ? ", in one process\n" : "\n");
    std::vector<LibraryRun> runs;
    for (const std::string& path : options.libraries) {
        LibraryRun library{path, describedBy(path, options.descriptions), {}};
        text << "\n" << path << " (description: " << library.description << ")\n";
        for (const Check* check : checks) {
            CheckRun run{check, options.inProcess
                                    ? runHere(*check, path, options.descriptions, options.settings)
                                    : runIsolated(*check, path, options.descriptions,
                                                  options.settings, options.timeLimit)};
            // The flush shows each result as soon as its check ends, and keeps it visible if a
            // later check in this process crashes.
            text << textLine(run) << std::endl;
            library.checks.push_back(run);
        }
        runs.push_back(std::move(library));
    }
    // Counted over all libraries together, so one failure in any of them decides the exit status.
    const Totals totals = totalsOf(runs);
    text << "\n"
         << totals.passed << " passed, " << totals.failed << " failed, " << totals.skipped
         << " skipped\n";
    // The length of audio is repeated along with the seed because it decides how many blocks are
    // generated; the seed alone would not replay the same run.
    if (totals.failed > 0)
        text << "To replay a failure: mphost validate LIBRARY --seed " << options.settings.seed
             << " --seconds " << options.settings.seconds << " --only NAME\n";
    if (options.json) std::cout << toJson(runs, options.settings);
    if (!options.junit.empty()) {
        // Binary mode keeps line ends as written. If the file cannot be opened the stream stays in
        // its failed state, and the test after the write ends the run with status 2, even when
        // checks failed.
        std::ofstream file(options.junit, std::ios::binary);
        file << toJunit(runs, options.settings);
        if (!file) throw BadInput(options.junit + ": cannot write");
    }
    // Skipped checks do not count against the run: 5 passed and 3 skipped gives 0.
    return totals.failed > 0 ? 1 : 0;
}

} // namespace

void addValidateCommand(CLI::App& app, int& status) {
    // Shared because the options are filled and read after this function has returned; the
    // callback's copy keeps them alive.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "validate", "Check that module libraries keep the binary contract and the real-time rules");
    command->add_option("libraries", options->libraries, "Module libraries (.so or .dll)");
    command
        ->add_option("--seconds", options->settings.seconds,
                     "Seconds of audio per sample rate for the processing checks")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // A function instead of a plain variable, to record as well that a seed was given.
    command->add_option_function<uint64_t>(
        "--seed",
        [options](uint64_t seed) {
            options->settings.seed = seed;
            options->seedGiven = true;
        },
        "Seed of the generated events and samples (printed on every run)");
    // "--only a,b" gives two names.
    command->add_option("--only", options->only, "Run only these checks (comma-separated)")
        ->delimiter(',');
    command->add_flag("--json", options->json, "Write the results as JSON to standard output");
    command->add_option("--junit", options->junit, "Write the results as JUnit XML to FILE");
    command->add_flag("--in-process", options->inProcess,
                      "Run every check in this process (for a debugger)");
    command->add_option("--timeout", options->timeLimit, "Seconds each check may take")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    command
        ->add_option("--descriptions", options->descriptions,
                     "Folder of descriptions for libraries that carry none")
        ->capture_default_str();
    command->add_flag("--list", options->list, "List the checks and exit");
    command->add_flag("--markdown", options->markdown, "With --list: as a Markdown table");
    // The empty group hides the option from the help text.
    command->add_flag("--child", options->child)->group(""); // the parent's own call
    // Holds status by reference, so the caller's variable must live until parsing is over.
    // Exceptions other than BadInput pass through to the caller.
    command->callback([options, &status] {
        try {
            status = validate(*options);
        } catch (const BadInput& e) {
            std::cerr << "mphost validate: " << e.what() << "\n";
            status = 2;
        }
    });
}

} // namespace mphost::cli
