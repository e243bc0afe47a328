/*
 * Keeps the library's single factory and answers the host's requests through it. Registration
 * calls fill a map from module id to creation functions, building the factory on first use. Later
 * MP_GetFactory hands that same object out, and createInstance looks an id up, picks the function
 * for the sub-type and returns the new object with one reference. Exceptions from registration,
 * creation or building the factory become result codes here.
 */
#include "factory.h"

#include <algorithm>
#include <cstdlib>

namespace gmpi {
namespace {

constexpr int32_t sdkVersion = 30000;
constexpr int32_t compilerVersion = 1600;

MpFactory* instance = nullptr;

void destroyFactory() {
    delete instance;
    instance = nullptr;
}

// Writes "MS Compiler V%d" with compilerVersion into text, truncated to capacity units
// including the terminator. Formatted by hand: the text is UTF-16 on every platform.
void writeVersionText(char16_t* text, int32_t capacity) {
    // Room for the 13 prefix characters and at most 10 digits of a 32-bit number.
    char16_t full[32];
    int length = 0;
    for (const char* c = "MS Compiler V"; *c; ++c)
        full[length++] = char16_t(*c);
    char16_t digits[10];
    int digitCount = 0;
    // Digits come out lowest first, 1600 as 0, 0, 6, 1, so the next loop copies them backwards.
    // The digitCount test makes a value of 0 still give one digit.
    for (uint32_t v = compilerVersion; digitCount == 0 || v != 0; v /= 10)
        digits[digitCount++] = char16_t(u'0' + v % 10);
    while (digitCount > 0)
        full[length++] = digits[--digitCount];

    // Needs a capacity of at least 1, which describeSdk checks: 5 keeps "MS C" and the terminator,
    // 1 the terminator alone.
    const int kept = std::min(length, int(capacity) - 1);
    std::copy(full, full + kept, text);
    text[kept] = 0;
}

} // namespace

MpFactory& theFactory() {
    if (!instance) {
        instance = new MpFactory;
        std::atexit(destroyFactory); // runs when the library unloads
    }
    return *instance;
}

int32_t MpFactory::queryInterface(const MpGuid& iid, void** returnInterface) {
    if (!returnInterface) return Failed; // nowhere to put the result
    if (iid == MP_IID_UNKNOWN || iid == MP_IID_FACTORY) {
        *returnInterface = static_cast<IMpFactory*>(this);
        addRef();
        return Ok;
    }
    *returnInterface = nullptr;
    return Unsupported;
}

int32_t MpFactory::createInstance(const char16_t* moduleId, int32_t subType, IMpUnknown* host,
                                  void** returnInterface) {
    if (!returnInterface) return Failed; // an object made now could never be released
    *returnInterface = nullptr;
    if (!moduleId) return Unsupported;
    const auto found = registry.find(std::u16string_view(moduleId));
    if (found == registry.end()) return Unsupported;

    // Stays null for an unknown sub-type as well as for a function not registered, so one test
    // covers both.
    CreateFunction create = nullptr;
    if (subType == SubTypeAudio)
        create = found->second.createAudio;
    else if (subType == SubTypeGui)
        create = found->second.createGui;
    if (!create) return Unsupported;

    try {
        IMpUnknown* object = create(host);
        if (!object) // a creation function may return null when memory runs out
            return Failed;
        // Creation functions return a count of 0; this is the reference the caller must release.
        object->addRef();
        *returnInterface = object;
        return Ok;
    } catch (...) {
        return Failed;
    }
}

int32_t MpFactory::describeSdk(int32_t* version, int32_t capacity, char16_t* text) {
    if (!version) return Failed;
    *version = sdkVersion;
    if (text && capacity > 0) writeVersionText(text, capacity);
    return Ok;
}

ModuleRegistration& MpFactory::findOrAddRegistration(std::u16string_view moduleId) {
    auto found = registry.find(moduleId);
    if (found == registry.end()) {
        std::u16string key(moduleId);
        // Map nodes do not move, so the returned reference survives later registrations.
        found = registry.emplace(key, ModuleRegistration{key}).first;
    }
    return found->second;
}

int32_t registerModule(const char16_t* moduleId, int32_t isGui, CreateFunction create) {
    try {
        // Only the chosen function is set, so two calls can give one id both kinds.
        ModuleRegistration& registration = theFactory().findOrAddRegistration(moduleId);
        (isGui ? registration.createGui : registration.createAudio) = create;
        return Ok;
    } catch (...) {
        // An exception leaving a static initialiser would terminate the process.
        return Failed;
    }
}

int32_t registerAudioModule(const char16_t* moduleId, CreateFunction create) {
    return registerModule(moduleId, 0, create);
}

int32_t registerGuiModule(const char16_t* moduleId, CreateFunction create) {
    return registerModule(moduleId, 1, create);
}

} // namespace gmpi

extern "C" int32_t MP_STDCALL MP_GetFactory(void** returnInterface) {
    try {
        return gmpi::theFactory().queryInterface(gmpi::MP_IID_UNKNOWN, returnInterface);
    } catch (...) {
        if (returnInterface) *returnInterface = nullptr;
        return gmpi::Failed;
    }
}
