// mphost validate: runs the catalogue of checks on module libraries.
#include "commands.h"
#include "files/file_names.h"
#include "isolation.h"
#include "library/plugin_library.h"
#include "report.h"
#include "validate/catalogue.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace mphost::cli {
namespace {

using namespace mphost::validate;

// Filled by CLI11, which writes into these members as it parses the command line; validate() then
// draws a seed if none was given. An empty only list stands for the whole catalogue, and an empty
// junit means that no XML file is written.
struct Options {
    std::vector<std::string> libraries;
    std::vector<std::string> only, skip; // patterns of check names
    Settings settings;
    bool seedGiven = false;
    bool json = false, inProcess = false, list = false, markdown = false;
    std::string junit;
    std::string descriptions = MPHOST_DESCRIPTIONS_DIR;
    Limits limits;
    std::string child; // the parent's request, in a child on Windows
};

// Bad input: one line naming the problem, exit status 2.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An unescaped '|' would start a new column of the Markdown table, so "a|b" becomes "a\|b".
std::string escapedCell(const std::string& text) {
    std::string cell;
    for (char c : text)
        cell += c == '|' ? std::string("\\|") : std::string(1, c);
    return cell;
}

// A word a POSIX shell takes as it is, else in single quotes.
std::string quotedForShell(const std::string& word) {
    // An empty word is not plain, since unquoted it would vanish from the command. A character
    // outside the list, such as a space, '*' or '~', also sends the word to the quoting below,
    // where the shell expands nothing.
    const bool plain =
        !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789_-./:+=,") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // Single quotes cannot hold a single quote, so each one closes the string, adds an escaped
    // quote and opens the string again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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

// A check name against a pattern in which '*' stands for any run of characters.
bool matches(const char* name, const char* pattern) {
    // A '*' is either dropped, standing for nothing, or takes one character of the name and stays
    // in the pattern. So "a.*" matches "a." and "a.bc" but not "ab".
    if (*pattern == '*') return matches(name, pattern + 1) || (*name && matches(name + 1, pattern));
    if (!*pattern) return !*name;
    // At the end of the name *name is 0, which differs from the pattern's character, so the &&
    // stops before either pointer moves past its terminator.
    return *name == *pattern && matches(name + 1, pattern + 1);
}

// The checks some pattern names, in the patterns' order; a pattern naming none is a typo.
std::vector<const Check*> named(const std::vector<std::string>& patterns, const char* option) {
    // These are addresses of catalogue entries. Comparing them, here and in selected(), relies on
    // catalogue() giving the same objects at each call.
    std::vector<const Check*> checks;
    for (const std::string& pattern : patterns) {
        bool found = false;
        for (const Check& check : catalogue())
            if (matches(check.name, pattern.c_str())) {
                found = true;
                // A check named by two patterns is kept once, at its first place: with "x.b,x.*"
                // the check x.b runs first and the other x checks follow.
                if (std::find(checks.begin(), checks.end(), &check) == checks.end())
                    checks.push_back(&check);
            }
        if (!found)
            throw BadInput(std::string(option) + ": no check named \"" + pattern +
                           "\" (mphost validate --list)");
    }
    return checks;
}

// Takes the checks of --only, or the whole catalogue without it, and then removes those of --skip,
// so --skip wins when both name a check. The checks that remain keep their order.
std::vector<const Check*> selected(const Options& options) {
    std::vector<const Check*> checks;
    if (options.only.empty())
        for (const Check& check : catalogue())
            checks.push_back(&check);
    else
        checks = named(options.only, "--only");
    const std::vector<const Check*> skipped = named(options.skip, "--skip");
    checks.erase(std::remove_if(checks.begin(), checks.end(),
                                [&](const Check* check) {
                                    return std::find(skipped.begin(), skipped.end(), check) !=
                                           skipped.end();
                                }),
                 checks.end());
    // With no checks nothing could fail and the command would exit with 0, so an empty selection
    // is refused instead.
    if (checks.empty()) throw BadInput("--skip: no check is left to run");
    return checks;
}

// The library's absolute path, which every later step takes, whatever a library does to
// the working directory.
std::string requireLibraryFile(const std::string& path) {
    // The command's callback catches only BadInput. Whatever checkLibraryFile throws is therefore
    // turned into one, with its message kept, and ends as exit status 2.
    try {
        return checkLibraryFile(path);
    } catch (const std::exception& e) {
        throw BadInput(e.what());
    }
}

// Where the library's description comes from, found by loading the library.
Outcome describedHere(const std::string& path, const std::string& descriptions) {
    // The answer is given as an Outcome so that run() can fetch it from a child just like the
    // result of a check. Pass carries the source in its message, and finding no description is
    // still a Pass; an exception becomes a Fail with its text.
    try {
        Subject subject(path, descriptions);
        const auto found = findDescription(subject.library(), path, descriptions);
        return Outcome{Outcome::Pass, found ? found->source : "none found"};
    } catch (const std::exception& e) {
        return Outcome{Outcome::Fail, std::string("the library does not load: ") + e.what()};
    }
}

// A child's work: a check, or the search for the description.
Outcome childWork(const nlohmann::json& request) {
    // The keys have to stay those that run() writes, as at() throws on a missing one. Only "check"
    // may be absent: that is how a request asks for the description instead of a check.
    const auto path = request.at("library").get<std::string>();
    const auto descriptions = request.at("descriptions").get<std::string>();
    if (!request.contains("check")) return describedHere(path, descriptions);
    const Check* check = findCheck(request.at("check").get<std::string>());
    if (!check) return Outcome{Outcome::Fail, "no such check"};
    const Settings settings{request.at("seed").get<uint64_t>(),
                            request.at("seconds").get<double>()};
    return runHere(*check, path, descriptions, settings, request.at("hung").get<Hung>());
}

// What a check run in a child found hanging, for the checks after it.
void noteHang(const Outcome& outcome, const std::string& where, Hung& hung) {
    // The prefix, with its space, is cut off to leave the module: a stop at "module abc" adds
    // "abc" to hung.modules, together with where it happened. A stop at "load" sets hung.loading,
    // and any other text records nothing.
    const std::string module = "module ";
    if (outcome.stoppedAt == "load")
        hung.loading = where;
    else if (outcome.stoppedAt.rfind(module, 0) == 0)
        hung.modules.push_back({outcome.stoppedAt.substr(module.size()), where});
}

// Nothing of the library runs in this process, unless asked to.
Outcome run(const Options& options, const Check* check, const std::string& path, const Hung& hung) {
    // A null check asks for the description. In this process the work is given no limits, because
    // options.limits goes only to runInChild.
    if (options.inProcess)
        return check ? runHere(*check, path, options.descriptions, options.settings, hung)
                     : describedHere(path, options.descriptions);
    nlohmann::json request = {{"library", path}, {"descriptions", options.descriptions}};
    if (check) {
        request["check"] = check->name;
        request["seed"] = options.settings.seed;
        request["seconds"] = options.settings.seconds;
        // A child starts without knowledge of the earlier runs, so what they found hanging has to
        // travel with the request.
        request["hung"] = hung;
    }
    return runInChild({"validate", request, childWork}, options.limits);
}

// The command that runs again the checks that failed, as the user gave the library.
std::string replayCommand(const LibraryRun& library, const Settings& settings) {
    std::string only;
    // The names are joined by commas, which is where --only splits its argument. validate() asks
    // for this command only when the library has a failed check, so the list is not empty.
    for (const CheckRun& run : library.checks)
        if (run.outcome.status == Outcome::Fail)
            only += (only.empty() ? "" : ",") + std::string(run.check->name);
    std::ostringstream command;
    command << "mphost validate " << quotedForShell(library.path) << " --seed " << settings.seed
            << " --seconds " << settings.seconds << " --only " << only;
    return command.str();
}

// Returns the exit status: 1 when at least one check failed, else 0, with skipped checks not
// counted as failures. Bad input leaves as an exception, which the command's callback turns into
// 2.
int validate(Options& options) {
    // A child gets its whole task from the request, the library included, so this branch comes
    // before the test that libraries were named.
    if (!options.child.empty()) {
        if (!serveParent(options.child, childWork)) throw BadInput("--child: not a request");
        return 0;
    }
    if (options.list) {
        listCatalogue(options.markdown);
        return 0;
    }
    if (options.libraries.empty()) throw BadInput("no library given");
    const std::vector<const Check*> checks = selected(options);
    for (const std::string& path : options.libraries)
        requireLibraryFile(path);
    // The seed is printed below and repeated in the replay command, so that a run with a drawn
    // seed can be repeated exactly with --seed.
    if (!options.seedGiven) options.settings.seed = std::random_device{}();
    const auto started = std::chrono::steady_clock::now();

    // With --json, standard output carries nothing but the JSON document, so that another program
    // can read it; the progress text moves to standard error.
    std::ostream& text = options.json ? std::cerr : std::cout;
    text << "mphost validate: seed " << options.settings.seed << ", " << options.settings.seconds
         << " s of audio at each sample rate" << (options.inProcess ? ", in one process\n" : "\n");
    std::vector<LibraryRun> runs;
    // Before any library runs: one that changes the working directory changes no path.
    options.descriptions = absolutePath(options.descriptions);
    if (!options.junit.empty()) options.junit = absolutePath(options.junit);
    for (const std::string& given : options.libraries) {
        const std::string path = absolutePath(given);
        // New for each library and passed from run to run: a hang noted during the search for the
        // description or during one check is known to all later checks of the same library, and to
        // none of the next one's.
        Hung hung;
        const Outcome described = run(options, nullptr, path, hung);
        noteHang(described, "the search for its description", hung);
        LibraryRun library{given,
                           described.status == Outcome::Pass ? described.message
                                                             : "unknown: " + described.message,
                           {}};
        text << "\n" << given << " (description: " << library.description << ")\n";
        if (!described.output.empty())
            text << "    output of the library:\n" << indentedBy(described.output, 6) << "\n";
        for (const Check* check : checks) {
            CheckRun checked{check, run(options, check, path, hung)};
            noteHang(checked.outcome, check->name, hung);
            // std::endl flushes the stream, so a result can be read while the next check is still
            // running.
            text << textLine(checked) << std::endl;
            library.checks.push_back(checked);
        }
        runs.push_back(std::move(library));
    }
    const Totals totals = totalsOf(runs);
    text << "\n"
         << totals.passed << " passed, " << totals.failed << " failed, " << totals.skipped
         << " skipped\n";
    for (const LibraryRun& library : runs)
        if (totalsOf({library}).failed > 0)
            text << "To replay the failures: " << replayCommand(library, options.settings) << "\n";
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (options.json) std::cout << toJson(runs, options.settings, elapsed.count());
    if (!options.junit.empty()) {
        std::ofstream file(filePath(options.junit), std::ios::binary);
        file << toJunit(runs, options.settings);
        if (!file) throw BadInput(options.junit + ": cannot write");
    }
    return totals.failed > 0 ? 1 : 0;
}

} // namespace

// A number above zero, else the accepted range in words.
CLI::Validator above0(const std::string& unit) {
    // CLI11 takes an empty string as acceptance and any other text as the error message. The unit
    // is captured by value because the validator is called during parsing, when this function has
    // long returned. NaN is refused too, as it is not above 0.
    return CLI::Validator(
        [unit](const std::string& text) {
            double value = 0;
            return CLI::detail::lexical_cast(text, value) && value > 0
                       ? std::string()
                       : "takes a number of " + unit + " above 0, such as 0.5 or 2; not " + text;
        },
        "NUMBER > 0");
}

void addValidateCommand(CLI::App& app, int& status) {
    // The options below write into this object when the command line is parsed, after this
    // function has returned. The callback's copy of the shared pointer keeps it alive until then;
    // status is held by reference, so the caller's variable has to outlive the parsing.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "validate", "Check that module libraries keep the binary contract and the real-time rules");
    command->add_option("libraries", options->libraries, "Module libraries (.so or .dll)");
    command
        ->add_option("--seconds", options->settings.seconds,
                     "Seconds of audio per sample rate for the processing checks")
        ->capture_default_str()
        ->check(above0("seconds"));
    // A function instead of a plain option, because it also has to record that a seed was given.
    // Every 64-bit value is a valid seed, 0 included, so none could stand for "not given".
    command->add_option_function<uint64_t>(
        "--seed",
        [options](uint64_t seed) {
            options->settings.seed = seed;
            options->seedGiven = true;
        },
        "Seed of the generated events and samples (printed on every run)");
    command
        ->add_option("--only", options->only,
                     "Run only these checks (comma-separated names; * matches any run of "
                     "characters, as in processing.*)")
        ->delimiter(',');
    command->add_option("--skip", options->skip, "Run all checks but these (patterns as --only)")
        ->delimiter(',');
    command->add_flag("--json", options->json, "Write the results as JSON to standard output");
    command->add_option("--junit", options->junit, "Write the results as JUnit XML to FILE");
    command->add_flag("--in-process", options->inProcess,
                      "Run every check in this process (for a debugger)");
    command->add_option("--timeout", options->limits.seconds, "Seconds each check may take")
        ->capture_default_str()
        ->check(above0("seconds"));
    command
        ->add_option("--memory", options->limits.memoryMiB,
                     "MiB of resident memory each check may take")
        ->capture_default_str()
        ->check(above0("MiB"));
    command
        ->add_option("--descriptions", options->descriptions,
                     "Folder of descriptions for libraries that carry none")
        ->capture_default_str();
    command->add_flag("--list", options->list, "List the checks and exit");
    command->add_flag("--markdown", options->markdown, "With --list: as a Markdown table");
    // The empty group name keeps the option out of the help text.
    command->add_option("--child", options->child)->group(""); // the parent's own call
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
