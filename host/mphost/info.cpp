// mphost info: what a module library says about itself, and its pins checked against it.
#include "commands.h"
#include "gui_interface.h"
#include "isolation.h"
#include "report.h"
#include "subject.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <set>

namespace mphost::cli {
namespace {

using namespace mphost::validate;
using nlohmann::json;

std::string kindOf(const PinDescription& pin) {
    return isAudio(pin) ? "audio" : pin.datatype;
}

// A description's value as JSON: a number where it reads as one, else its text, null if absent.
json valueOf(const std::string& text) {
    // Only a text that is a finite number to its last character becomes one. "0.5" gives 0.5; "10
    // dB" stops after 2 of 5 characters and stays text; "inf" stays text too, as JSON has no such
    // number. Text that stod throws on, such as "abc" or "1e999", also falls through to the last
    // line.
    if (text.empty()) return nullptr;
    try {
        size_t used = 0;
        const double number = std::stod(text, &used);
        if (used == text.size() && std::isfinite(number)) return number;
    } catch (const std::exception&) {
    }
    return text;
}

// A value of the pins' JSON as the table shows it.
std::string shown(const json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    // A whole double is dumped with a fraction, so "440.0" is cut to "440", while "0.5" is left as
    // it is.
    std::string number = value.dump();
    return number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0
               ? number.substr(0, number.size() - 2)
               : number;
}

std::string rangeShown(const json& pin) {
    // A list of items takes the place of a range. With one bound absent its side stays blank, as
    // in " to 10". Both keys must exist, since indexing a const JSON object does not add them;
    // describeSide writes them in each row, as null when empty.
    if (pin.contains("items")) return pin["items"].get<std::string>();
    if (pin["minimum"].is_null() && pin["maximum"].is_null()) return "";
    return shown(pin["minimum"]) + " to " + shown(pin["maximum"]);
}

// Whether the object takes a pin: assignBuffer for the audio object, setPinValue for the GUI
// object.
bool takes(gmpi::IMpUnknown* object, bool gui, int32_t id) {
    // Without an object no pin is taken. The casts below are not checked at run time, so gui must
    // agree with the sub-type the object was created for.
    if (!object) return false;
    // Zeros, of which the GUI object is given the first 4 bytes. The audio object gets an address
    // that is gone once this function returns, so it must not process afterwards; describeSide
    // only releases it.
    float buffer[64] = {};
    return gui ? static_cast<gmpi::IMpUserInterface*>(object)->setPinValue(id, 0, 4, buffer) ==
                     gmpi::Ok
               : static_cast<gmpi::IMpPlugin*>(object)->assignBuffer(id, buffer) == gmpi::Ok;
}

// Creates one object and offers it the declared pins and then one undeclared id. allMatch is only
// ever lowered here, so one flag can be passed through the sides of several modules. When no
// object was created, the declared pins show as not accepted and the undeclared one as refused.
json describeSide(Subject& subject, const PluginDescription& plugin, bool gui, bool& allMatch) {
    // Declared before the object and released after it, so the host outlives the object that was
    // created with it.
    HostObject host;
    auto* object = subject.create<gmpi::IMpUnknown>(
        plugin.id, gui ? gmpi::SubTypeGui : gmpi::SubTypeAudio, host);
    const std::vector<PinDescription>& pins = gui ? plugin.guiPins : plugin.audioPins;
    json table = json::array();
    std::set<int32_t> declared;
    for (const PinDescription& pin : pins) {
        declared.insert(pin.id);
        const bool accepted = takes(object, gui, pin.id);
        allMatch = allMatch && accepted;
        // A text pin's default skips valueOf: "10" stays a string there, and an empty one stays ""
        // instead of becoming null.
        json row = {{"id", pin.id},
                    {"name", pin.name},
                    {"direction", pin.direction},
                    {"kind", kindOf(pin)},
                    {"default",
                     pin.datatype == "text" ? json(pin.defaultValue) : valueOf(pin.defaultValue)},
                    {"minimum", valueOf(pin.minimum)},
                    {"maximum", valueOf(pin.maximum)},
                    {"accepted", accepted}};
        if (!pin.items.empty()) row["items"] = pin.items;
        if (!pin.note.empty()) row["note"] = pin.note;
        table.push_back(row);
    }
    // The first id past the declared ones must be refused.
    const int32_t undeclared = declared.empty() ? 0 : *declared.rbegin() + 1;
    const bool refused = !takes(object, gui, undeclared);
    allMatch = allMatch && refused;
    if (object) object->release();
    return {{"created", object != nullptr},
            {"pins", table},
            {"undeclaredId", undeclared},
            {"undeclaredRefused", refused}};
}

void printSide(const std::string& side, const json& info) {
    std::cout << "  " << side
              << " object: " << (info["created"].get<bool>() ? "created" : "NOT created") << "\n";
    // The heading and the rows below share their column widths, so a change to one format needs
    // the same in the other. A longer value is not cut but pushes its row to the right.
    std::printf("    %4s  %-18s %-4s %-6s %-8s %-22s %s\n", "id", "name", "dir", "kind", "default",
                "range", "taken");
    for (const json& pin : info["pins"]) {
        std::printf("    %4d  %-18s %-4s %-6s %-8s %-22s %s\n", pin["id"].get<int>(),
                    pin["name"].get<std::string>().c_str(),
                    pin["direction"].get<std::string>().c_str(),
                    pin["kind"].get<std::string>().c_str(), shown(pin["default"]).c_str(),
                    rangeShown(pin).c_str(), pin["accepted"].get<bool>() ? "yes" : "REFUSED");
        // What the description says of the pin, below its row.
        if (pin.contains("note"))
            std::printf("%s\n", indentedBy(pin["note"].get<std::string>(), 10).c_str());
    }
    // The rows went through stdio; they are flushed before std::cout goes on, to keep the lines in
    // order.
    std::fflush(stdout);
    std::cout << "    undeclared pin " << info["undeclaredId"].get<int>() << ": "
              << (info["undeclaredRefused"].get<bool>() ? "refused" : "TAKEN") << "\n";
}

// The sub-types for which the factory creates an object of the module id.
json createdSubTypes(Subject& subject, const std::string& id) {
    // Asks the factory itself, whatever the description says, so a GUI object that the description
    // leaves out still shows up. Each object is released at once, before its host goes.
    json created = json::array();
    for (int32_t subType : {gmpi::SubTypeAudio, gmpi::SubTypeGui}) {
        HostObject host;
        if (auto* object = subject.create<gmpi::IMpUnknown>(id, subType, host)) {
            object->release();
            created.push_back(subType == gmpi::SubTypeAudio ? "audio" : "GUI");
        }
    }
    return created;
}

// Everything info shows, found by loading the library; "error" when it is not a module library.
json gathered(const std::string& path, const std::string& descriptions) {
    Subject subject(path, descriptions);
    json result = {{"library", path}};
    try {
        // Called for its exception: a library without a usable factory gives a result holding only
        // "error", which info reports as not a module library. Exceptions that leave this function
        // later count as a failed run instead.
        subject.factory();
    } catch (const std::exception& e) {
        return {{"error", e.what()}};
    }
    int32_t version = 0;
    char16_t text[128] = {};
    subject.factory()->describeSdk(&version, 128, text);
    // Keeps toUtf8 inside the array even if the library filled all 128 units without an ending
    // zero.
    text[127] = u'\0';
    result["sdkVersion"] = version;
    result["sdkText"] = toUtf8(text);

    bool allMatch = true;
    // Without a description nothing can lower allMatch: the module list is empty and the exit
    // status is 0.
    const auto found = findDescription(subject.library(), path, descriptions);
    result["description"] = found ? found->source : "none";
    json modules = json::array();
    if (found) {
        // Covers creating and trying the objects as well as reading the description. Modules
        // finished before an exception stay in the result.
        try {
            for (const PluginDescription& plugin : readPlugins(*found)) {
                json module = {{"id", plugin.id},
                               {"name", plugin.name},
                               {"category", plugin.category},
                               {"subTypes", createdSubTypes(subject, plugin.id)}};
                if (plugin.hasAudio)
                    module["audio"] = describeSide(subject, plugin, false, allMatch);
                if (plugin.hasGui) module["gui"] = describeSide(subject, plugin, true, allMatch);
                modules.push_back(module);
            }
        } catch (const CheckSkipped& e) {
            // This build reads none: nothing to hold against the module.
            result["descriptionUnread"] = e.what();
        } catch (const std::exception& e) {
            // Unlike a skipped check, this counts as a mismatch, so info still prints what it has
            // but ends with status 1.
            result["descriptionUnread"] = e.what();
            allMatch = false;
        }
    }
    result["modules"] = modules;
    result["allMatch"] = allMatch;
    return result;
}

// The child's work: what gathered finds, as text.
Outcome gatheredHere(const json& request) {
    // Pass means only that the facts were gathered; a mismatch or an "error" travels inside the
    // text. Names from the library may hold invalid UTF-8, on which dump would throw by default;
    // the replace handler substitutes those bytes, so that info can parse the text.
    try {
        return Outcome(Outcome::Pass, gathered(request.at("library").get<std::string>(),
                                               request.at("descriptions").get<std::string>())
                                          .dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception& e) {
        return Outcome(Outcome::Fail, std::string("stopped by an exception: ") + e.what());
    }
}

struct Options {
    std::string path;
    std::string descriptions = MPHOST_DESCRIPTIONS_DIR;
    bool asJson = false, inProcess = false;
    // Applies to the child process only; --timeout replaces the seconds, and a run with
    // --in-process has no limit.
    Limits limits{10.0};
    std::string child; // the parent's request, in a child on Windows
};

// Expects a result without "error", since such a one lacks the keys read here; info returns before
// it gets this far.
void print(const json& result) {
    const std::string& path = result["library"].get_ref<const std::string&>();
    std::cout << "library      " << path << "\n"
              << "sdk          " << result["sdkVersion"].get<int32_t>() << " \""
              << result["sdkText"].get<std::string>() << "\"\n"
              << "description  " << result["description"].get<std::string>() << "\n";
    if (result.contains("descriptionUnread"))
        std::cout << "             not read: " << result["descriptionUnread"].get<std::string>()
                  << "\n";
    for (const json& module : result["modules"]) {
        std::cout << "\nmodule \"" << module["id"].get<std::string>() << "\" ("
                  << module["name"].get<std::string>() << ", "
                  << module["category"].get<std::string>() << ")\n  creates:";
        for (const json& subType : module["subTypes"])
            std::cout << " " << subType.get<std::string>() << " object";
        std::cout << "\n";
        // These keys are present only for the sides the description declares, so "creates" may
        // list an object that has no table here.
        if (module.contains("audio")) printSide("audio", module["audio"]);
        if (module.contains("gui")) printSide("GUI", module["gui"]);
    }
}

// Returns 0 when the pins match the description, 1 when something does not, and 2 when there is
// nothing to show: a bad request, an unsuitable file, a failed run or a library without a factory.
int info(const Options& options) {
    // Comes first because a child is started with a request and needs no library path of its own.
    if (!options.child.empty()) {
        if (serveParent(options.child, gatheredHere)) return 0;
        std::cerr << "mphost info: --child: not a request\n";
        return 2;
    }
    const std::string& path = options.path;
    std::string library;
    try {
        // The file is checked before a child is started, so a wrong platform or a damaged file is
        // reported without running any of it.
        library = checkLibraryFile(path);
    } catch (const std::exception& e) {
        std::cerr << "mphost info: " << e.what() << "\n";
        return 2;
    }
    // Nothing of the library runs in this process, unless asked to.
    const json request = {{"library", library},
                          {"descriptions", absolutePath(options.descriptions)}};
    const Outcome outcome = options.inProcess
                                ? gatheredHere(request)
                                : runInChild({"info", request, gatheredHere}, options.limits);
    // Goes to the error stream, so that standard output holds only the result and --json can be
    // piped into a parser.
    if (!outcome.output.empty())
        std::cerr << "output of the library:\n" << indentedBy(outcome.output, 2) << "\n";
    if (outcome.status != Outcome::Pass) {
        std::cerr << "mphost info: " << path << ": " << outcome.message << "\n";
        return 2;
    }
    json result = json::parse(outcome.message);
    // The request carried the absolute path.
    result["library"] = path; // as given
    if (result.contains("error")) {
        std::cerr << "mphost info: " << path << ": not a module library ("
                  << result["error"].get<std::string>() << ")\n";
        return 2;
    }
    if (options.asJson) {
        // allMatch is removed from a copy, because the exit status below still reads it from
        // result.
        json shown = result;
        shown.erase("allMatch");
        // Replaces invalid bytes once more, as the path put back above is the user's own text and
        // may not be UTF-8.
        std::cout << shown.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        print(result);
    }
    return result["allMatch"].get<bool>() ? 0 : 1;
}

} // namespace

void addInfoCommand(CLI::App& app, int& status) {
    // The options added below keep references to these fields and are filled in after this
    // function has returned. The callback's copy of the pointer keeps them alive; status is held
    // by reference and must outlive the parsing.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("info", "Show a module library's SDK, modules and pins");
    // Not marked as required, since a call with --child comes without it; the callback makes sure
    // that one of the two is given.
    command->add_option("library", options->path, "A module library (.so or .dll)");
    command->add_flag("--json", options->asJson, "Write the information as JSON");
    command
        ->add_option("--descriptions", options->descriptions,
                     "Folder of descriptions for libraries that carry none")
        ->capture_default_str();
    command->add_flag("--in-process", options->inProcess,
                      "Load the library in this process (for a debugger)");
    command->add_option("--timeout", options->limits.seconds, "Seconds the library may take")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // An empty group name hides the option from the help text.
    command->add_option("--child", options->child)->group(""); // the parent's own call
    command->callback([options, &status] {
        if (options->path.empty() && options->child.empty()) {
            std::cerr << "mphost info: no library given\n";
            status = 2;
            return;
        }
        status = info(*options);
    });
}

} // namespace mphost::cli
