// The library a check looks at: its file, the library loaded on first use, its factory, and
// the module description that tells which modules and pins it should have.
#pragma once

#include "description/module_description.h"
#include "library/plugin_library.h"
#include "run/host_object.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mphost::validate {

// Thrown by a check that cannot run here, with the reason.
struct CheckSkipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A module description and where it came from.
struct FoundDescription {
    std::string source; // "carried by the library" or the file's path
    std::string text;
};

// The description a library carries, else <Name>.xml beside it, else <Name>.xml in
// descriptionsDir; none when there is none of these.
std::optional<FoundDescription> findDescription(const PluginLibrary& library,
                                                const std::string& path,
                                                const std::string& descriptionsDir);

// The plugins a description declares. Throws std::runtime_error naming its first departure
// from the form.
std::vector<PluginDescription> readPlugins(const FoundDescription& description);

std::u16string toUtf16(const std::string& utf8);
std::string toUtf8(const std::u16string& text);

// The path from the file system's root, so that it holds whatever working directory a library
// makes.
std::string absolutePath(const std::string& path);

// In a child process, tells the parent where the work has got to: "load" before the library
// is loaded, "loaded" after, "module <id>" before an object of that module is created. The
// parent of a child it stops at the deadline knows from this what hung. Nothing in the parent.
void tellParent(const std::string& stage);

// What hung in earlier checks, so that later checks do not wait for it again.
struct Hung {
    std::string loading; // where loading the library hung, or empty
    struct Module {
        std::string id, where; // the module, and the check it hung in
    };
    std::vector<Module> modules;
};
void to_json(nlohmann::json& json, const Hung& hung);
void from_json(const nlohmann::json& json, Hung& hung);

class Subject {
public:
    Subject(std::string path, std::string descriptionsDir, Hung hung = {});

    const std::string path;
    const std::string descriptionsDir;

    PluginLibrary& library();
    // CheckSkipped when loading the library hung in an earlier check, where it would hang
    // again: for checks that load the library themselves, as library() does.
    void expectLoadable() const;
    gmpi::IMpFactory* factory();
    // The described plugins; CheckSkipped when the library has no description.
    const std::vector<PluginDescription>& plugins();
    // The described plugins with an audio object but those that hung earlier; CheckSkipped
    // when there is none.
    std::vector<const PluginDescription*> audioPlugins();
    const std::string& descriptionSource();
    // "the library changed the working directory from X to Y while loading", which loading
    // also undoes; empty when it did not.
    const std::string& directoryChange() const { return changedDirectory; }

    // A new object from the factory, or null.
    template <typename Interface>
    Interface* create(const std::string& moduleId, int32_t subType, HostObject& host) {
        tellParent("module " + moduleId);
        void* object = nullptr;
        factory()->createInstance(toUtf16(moduleId).c_str(), subType, host.unknown(), &object);
        return static_cast<Interface*>(object);
    }

private:
    void describe();

    const Hung hung;
    std::unique_ptr<PluginLibrary> loaded;
    std::string changedDirectory;
    gmpi::IMpFactory* theFactory = nullptr;
    bool described = false;
    std::string source;
    std::vector<PluginDescription> declared;
};

// A pin of a description as the checks use it.
inline bool isAudio(const PinDescription& pin) {
    return pin.rate == "audio";
}
inline bool isInput(const PinDescription& pin) {
    return pin.direction == "in";
}

} // namespace mphost::validate
