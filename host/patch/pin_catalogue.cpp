/*
 * Answers which pins a module has, given its library and module id, from the library's XML
 * description. The first question about a library opens its file, finds and parses the description
 * and turns every plugin in it into a list of pins; later questions are answered from the tables
 * kept then. Pins stay in the description's order, and their position is the index the rest of the
 * patch code uses for them. Failures are thrown as exceptions that name the library.
 */
#include "patch/pin_catalogue.h"

#include "description/module_description.h"
#include "files/whole_file.h"
#include "library/plugin_library.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace mphost {
namespace {

// By library, then module id.
using PinTables = std::map<std::string, std::map<std::string, ModulePins>>;

// An unknown id has an exception type of its own, so a caller can tell it from a library that
// can't be used. The message lists the ids the library does have.
ModulePins find(const PinTables& tables, const std::string& library, const std::string& id) {
    const auto lib = tables.find(library);
    if (lib == tables.end()) throw std::runtime_error("no module library \"" + library + "\"");
    const auto module = lib->second.find(id);
    if (module != lib->second.end()) return module->second;
    std::string known;
    for (const auto& [name, pins] : lib->second)
        known += (known.empty() ? "\"" : ", \"") + name + "\"";
    throw UnknownModuleId("library \"" + library + "\" has no module id \"" + id + "\" (it has " +
                          known + ")");
}

PinInfo pinOf(const PinDescription& d) {
    PinInfo pin;
    pin.id = d.id;
    pin.name = d.name;
    pin.output = d.direction == "out";
    // The order matters: an audio rate wins whatever the datatype says, and a datatype not listed
    // here becomes Float.
    pin.kind = d.rate == "audio"      ? PinKind::Audio
               : d.datatype == "int"  ? PinKind::Int
               : d.datatype == "bool" ? PinKind::Bool
               : d.datatype == "text" ? PinKind::Text
                                      : PinKind::Float;
    pin.hostConnect = d.hostConnect;
    pin.defaultValue = d.defaultValue;
    // The description's reader has checked both to be numbers of the pin's kind.
    if (!d.minimum.empty()) pin.minimum = std::strtod(d.minimum.c_str(), nullptr);
    // A bound the description leaves out keeps the value PinInfo starts with.
    if (!d.maximum.empty()) pin.maximum = std::strtod(d.maximum.c_str(), nullptr);
    return pin;
}

std::map<std::string, ModulePins> readLibrary(const std::string& library,
                                              const std::string& pluginFolder,
                                              const std::string& descriptionFolder) {
    const std::string path = pluginFolder + "/" + pluginFileName(library);
    std::string xml;
    try {
        // Comes before any search for a description, so an .xml file alone can't stand in for a
        // library that fails here.
        PluginLibrary loaded(checkLibraryFile(path));
        // Only a library that carries no description has a file of it; reading the file
        // spares searching the library's sections.
        for (const std::string& folder : {pluginFolder, descriptionFolder})
            if (xml.empty()) xml = readWholeFile(folder + "/" + library + ".xml").value_or("");
        // The library's own description comes last, after both folders; an empty .xml file counts
        // as none.
        if (xml.empty()) xml = loaded.description().value_or("");
    } catch (const std::exception& e) {
        throw std::runtime_error("no module library \"" + library + "\" (" + e.what() + ")");
    }
    if (xml.empty())
        throw std::runtime_error("library \"" + library + "\" has no description, neither its " +
                                 "own nor " + library + ".xml in " + pluginFolder + " or " +
                                 descriptionFolder);
    const DescriptionDocument document = parseDescription(xml);
    if (!document.errors.empty())
        throw std::runtime_error("the description of \"" + library +
                                 "\" is not good: " + document.errors.front());
    std::map<std::string, ModulePins> modules;
    for (const PluginDescription& plugin : document.plugins) {
        ModulePins& pins = modules[plugin.id];
        // A plugin with both GUI and audio parts counts as an audio module, and its GUI pins are
        // left out.
        pins.gui = plugin.hasGui && !plugin.hasAudio;
        for (const PinDescription& d : pins.gui ? plugin.guiPins : plugin.audioPins)
            pins.pins.push_back(pinOf(d));
    }
    return modules;
}

} // namespace

// The function returned holds copies of both folder names and shares the tables with its own
// copies, so a library read through one is known to all. The tables are filled without a lock.
PinCatalogue descriptionCatalogue(const std::string& pluginFolder,
                                  const std::string& descriptionFolder) {
    auto tables = std::make_shared<PinTables>();
    return [=](const std::string& library, const std::string& id) {
        // If readLibrary throws, no entry is made, as the right side is evaluated first; the next
        // question tries the library again.
        if (!tables->count(library))
            (*tables)[library] = readLibrary(library, pluginFolder, descriptionFolder);
        return find(*tables, library, id);
    };
}

} // namespace mphost
