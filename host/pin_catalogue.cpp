/*
 * Answers which pins a module has, given a library name and a module id, from either of two
 * sources: XML descriptions or JSON tables. Each source fills a PinTables map that its returned
 * closure holds by shared_ptr, and both look modules up through find, so their lookups fail with
 * the same errors. The description source reads a library when it is first asked for, while the
 * JSON source parses its whole text before it returns. pinTablesJson writes the form that
 * pinTableCatalogue reads, so the two must change together.
 */
#include "pin_catalogue.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#ifdef MPHOST_HAS_DESCRIPTIONS
#include "module_description.h"
#include "plugin_library.h"
#endif

namespace mphost {
namespace {

using nlohmann::json;

// Indexed by the numeric value of PinKind when writing and searched to get that value back when
// reading, so the order must follow the enum, and the bound of 5 in pinTableCatalogue must follow
// the length.
const char* const kindNames[] = {"audio", "float", "int", "bool", "text"};

// An unknown library throws a plain runtime_error and an unknown id throws UnknownModuleId, so a
// caller can tell them apart. The ids in the message come in map order: a library with b and a
// reads "a", "b".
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

#ifdef MPHOST_HAS_DESCRIPTIONS
// A file that cannot be opened and an empty one both give an empty string, which readLibrary takes
// as the sign to try the next place.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

PinInfo pinOf(const PinDescription& d) {
    PinInfo pin;
    pin.id = d.id;
    pin.name = d.name;
    pin.output = d.direction == "out";
    // The rate is tested before the datatype, so an audio-rate pin is Audio whatever its datatype
    // says. A datatype not named here becomes Float.
    pin.kind = d.rate == "audio"      ? PinKind::Audio
               : d.datatype == "int"  ? PinKind::Int
               : d.datatype == "bool" ? PinKind::Bool
               : d.datatype == "text" ? PinKind::Text
                                      : PinKind::Float;
    pin.hostConnect = d.hostConnect;
    pin.defaultValue = d.defaultValue;
    return pin;
}

std::map<std::string, ModulePins> readLibrary(const std::string& library,
                                              const std::string& pluginFolder,
                                              const std::string& descriptionFolder) {
    const std::string path = pluginFolder + "/" + pluginFileName(library);
    std::string xml;
    try {
        // Constructed before the XML files are tried: if this throws, no file is read and the
        // library is reported as missing.
        PluginLibrary loaded(path);
        // Only a library that carries no description has a file of it; reading the file
        // spares searching the library's sections.
        for (const std::string& folder : {pluginFolder, descriptionFolder})
            if (xml.empty()) xml = readFile(folder + "/" + library + ".xml");
        if (xml.empty()) xml = loaded.description().value_or("");
    } catch (const std::exception& e) {
        throw std::runtime_error("no module library \"" + library + "\" (" + e.what() + ")");
    }
    if (xml.empty())
        throw std::runtime_error("library \"" + library + "\" has no description, neither its " +
                                 "own nor " + library + ".xml in " + pluginFolder + " or " +
                                 descriptionFolder);
    const DescriptionDocument document = parseDescription(xml);
    // Only the first parse error goes into the message, and one error rejects the whole library.
    if (!document.errors.empty())
        throw std::runtime_error("the description of \"" + library +
                                 "\" is not good: " + document.errors.front());
    std::map<std::string, ModulePins> modules;
    for (const PluginDescription& plugin : document.plugins) {
        ModulePins& pins = modules[plugin.id];
        // A module with both a GUI and an audio part counts as audio and gets its audio pins; only
        // one with a GUI alone gets its GUI pins.
        pins.gui = plugin.hasGui && !plugin.hasAudio;
        for (const PinDescription& d : pins.gui ? plugin.guiPins : plugin.audioPins)
            pins.pins.push_back(pinOf(d));
    }
    return modules;
}
#endif

} // namespace

#ifdef MPHOST_HAS_DESCRIPTIONS
PinCatalogue descriptionCatalogue(const std::string& pluginFolder,
                                  const std::string& descriptionFolder) {
    auto tables = std::make_shared<PinTables>();
    return [=](const std::string& library, const std::string& id) {
        // The right side of the assignment is evaluated first, so when readLibrary throws no empty
        // entry stays behind and the next request reads the library again.
        if (!tables->count(library))
            (*tables)[library] = readLibrary(library, pluginFolder, descriptionFolder);
        return find(*tables, library, id);
    };
}
#endif

std::string pinTablesJson(const Patch& patch) {
    json tables = json::object();
    for (const ModuleInstance& m : patch.instances) {
        json pins = json::array();
        for (const PinInfo& p : m.pins.pins)
            pins.push_back({{"id", p.id},
                            {"name", p.name},
                            {"output", p.output},
                            {"kind", kindNames[int(p.kind)]},
                            {"hostConnect", p.hostConnect},
                            {"default", p.defaultValue}});
        // Instances of the same module share one key, so a module used three times in the patch
        // appears once.
        tables[m.library][m.moduleId] = {{"gui", m.pins.gui}, {"pins", pins}};
    }
    return tables.dump(1);
}

PinCatalogue pinTableCatalogue(const std::string& text) {
    auto tables = std::make_shared<PinTables>();
    try {
        const json document = json::parse(text);
        for (const auto& library : document.items())
            for (const auto& module : library.value().items()) {
                // Creates the entry even when the pin list is empty, so find still knows such a
                // module.
                ModulePins& pins = (*tables)[library.key()][module.key()];
                pins.gui = module.value().at("gui").get<bool>();
                for (const json& p : module.value().at("pins")) {
                    PinInfo pin;
                    pin.id = p.at("id").get<int32_t>();
                    pin.name = p.at("name").get<std::string>();
                    pin.output = p.at("output").get<bool>();
                    const std::string kind = p.at("kind").get<std::string>();
                    for (int k = 0; k < 5; ++k)
                        if (kind == kindNames[k]) pin.kind = PinKind(k);
                    pin.hostConnect = p.at("hostConnect").get<std::string>();
                    pin.defaultValue = p.at("default").get<std::string>();
                    pins.pins.push_back(pin);
                }
            }
    } catch (const json::exception& e) {
        // A syntax error, an absent key and a value of the wrong type all arrive here and leave as
        // runtime_error, so callers need not know the JSON library.
        throw std::runtime_error(std::string("pin tables: ") + e.what());
    }
    return [tables](const std::string& library, const std::string& id) {
        return find(*tables, library, id);
    };
}

} // namespace mphost
