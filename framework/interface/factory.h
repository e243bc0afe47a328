// The library's factory: a registry of module classes filled while the library loads, and the
// creation of module objects by module id and sub-type.
#pragma once

#include "plugin_interface.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace gmpi {

// The creation functions of one module id.
struct ModuleRegistration {
    std::u16string id;
    CreateFunction createAudio = nullptr; // sub-type 0
    CreateFunction createGui = nullptr;   // sub-type 1
};

class MpFactory : public IMpFactory {
public:
    // [main thread] Ok for IMpUnknown and IMpFactory, storing the factory; Unsupported, with
    // null stored, for any other identifier.
    int32_t MP_STDCALL queryInterface(const MpGuid& iid, void** returnInterface) override;
    // [main thread] Constants that change nothing: the factory lives from load to unload,
    // whatever the counts say.
    int32_t MP_STDCALL addRef() override { return 16; }
    int32_t MP_STDCALL release() override { return 1; }
    // [main thread] Only reads the registry, which load has completed.
    int32_t MP_STDCALL createInstance(const char16_t* moduleId, int32_t subType, IMpUnknown* host,
                                      void** returnInterface) override;
    // [main thread] Writes no text for a null buffer or a capacity of 0.
    int32_t MP_STDCALL describeSdk(int32_t* version, int32_t capacity, char16_t* text) override;
    // [load] At unload, from the exit list; frees every registration.
    virtual ~MpFactory() = default;

    // [load] The registration of an id, created empty if the id is new.
    ModuleRegistration& findOrAddRegistration(std::u16string_view moduleId);

private:
    // Module ids compare code unit by code unit: exact and case-sensitive. The transparent
    // comparator lets createInstance look an id up without building a string.
    std::map<std::u16string, ModuleRegistration, std::less<>> registry;
};

// [load] [main thread] The library's one factory, built on first use (during load) and
// destroyed at unload.
MpFactory& theFactory();

// [load] Called from a static initialiser of the module's source, so that registration is
// complete before the host can call MP_GetFactory. Registering an id and sub-type again
// replaces the earlier function. Return Ok (Failed only if memory runs out).
int32_t registerModule(const char16_t* moduleId, int32_t isGui, CreateFunction create);
int32_t registerAudioModule(const char16_t* moduleId, CreateFunction create);
int32_t registerGuiModule(const char16_t* moduleId, CreateFunction create);

} // namespace gmpi
