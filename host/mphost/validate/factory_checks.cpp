// The factory: its identity, its version text, and what it creates and refuses.
#include "gui_interface.h"
#include "validate/catalogue.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace mphost::validate {
namespace {

// Shortens an identifier for failure messages: the bytes of data4 after the second become dots, so
// identifiers that differ only there print the same text. The longest result is 29 characters,
// well within the 40.
std::string hex(const gmpi::MpGuid& iid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-...}", unsigned(iid.data1),
                  unsigned(iid.data2), unsigned(iid.data3), iid.data4[0], iid.data4[1]);
    return text;
}

void sameFactory(Subject& subject, const Settings&) {
    gmpi::IMpUnknown* first = nullptr;
    gmpi::IMpUnknown* second = nullptr;
    require(subject.library().getFactory(&first) == gmpi::Ok, "MP_GetFactory fails");
    require(subject.library().getFactory(&second) == gmpi::Ok, "MP_GetFactory fails again");
    require(first && first == second, "MP_GetFactory gives two different factories");
    // Both sides are compared as plain addresses. Compared as typed pointers, the factory would
    // first be converted to IMpUnknown*, and that conversion may adjust the address and hide a
    // difference.
    require(static_cast<void*>(subject.factory()) == static_cast<void*>(first),
            "the factory answers for IMpFactory with another pointer than MP_GetFactory's");
}

void factoryIdentity(Subject& subject, const Settings&) {
    gmpi::IMpFactory* factory = subject.factory();
    void* asUnknown = garbage;
    require(factory->queryInterface(gmpi::MP_IID_UNKNOWN, &asUnknown) == gmpi::Ok &&
                asUnknown == static_cast<void*>(factory),
            "IMpUnknown gives another pointer than IMpFactory");
    // Interfaces that exist but belong to other objects come first; the near misses of the
    // factory's own two identifiers are added below.
    std::vector<gmpi::MpGuid> refused = {gmpi::MP_IID_PLUGIN, gmpi::MP_IID_AUDIO_HOST,
                                         gmpi::MP_IID_USER_INTERFACE, gmpi::MP_IID_GUI_HOST};
    for (const gmpi::MpGuid& known : {gmpi::MP_IID_UNKNOWN, gmpi::MP_IID_FACTORY})
        for (size_t i = 0; i < sizeof(gmpi::MpGuid); ++i) {
            // One bit of one byte is flipped at a time, so a comparison that skips any byte of the
            // identifier accepts one of these. With 16-byte identifiers the two known ones give 32
            // near misses.
            gmpi::MpGuid changed = known;
            reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x01;
            refused.push_back(changed);
        }
    for (const gmpi::MpGuid& iid : refused) {
        void* result = garbage;
        const int32_t code = factory->queryInterface(iid, &result);
        require(code == gmpi::Unsupported && result == nullptr,
                "queryInterface " + hex(iid) + " gives " + std::to_string(code) +
                    (result ? " and stores a pointer" : "") + " instead of Unsupported and null");
    }
    // The && fixes the order: addRef runs first and release follows it, so the pair stays balanced
    // when the first result is right. The numbers are constants expected of the factory, not a
    // count that moves.
    require(factory->addRef() == 16 && factory->release() == 1,
            "the factory's addRef and release do not return 16 and 1");
}

// Each call gets a buffer with 8 guard units on both sides of the capacity. For capacity 8 that is
// 24 units: 0 to 7 and 16 to 23 must stay untouched, and 8 to 15 are the module's to write.
void describesItsSdk(Subject& subject, const Settings&) {
    constexpr char16_t guardUnit = 0xA5A5;
    constexpr int32_t guard = 8;
    std::u16string full;
    // 256 has to come first, because its text becomes the reference for the others. The text has
    // 17 characters, so 18 is the smallest capacity that holds it whole; 17 cuts it to 16
    // characters, 8 to "MS Comp" and 1 to a terminator alone.
    for (int32_t capacity : {256, 0, 1, 8, 17, 18}) {
        std::vector<char16_t> buffer(size_t(guard * 2 + capacity), guardUnit);
        int32_t version = 0;
        const int32_t code =
            subject.factory()->describeSdk(&version, capacity, buffer.data() + guard);
        const std::string at = "capacity " + std::to_string(capacity) + ": ";
        require(code == gmpi::Ok, at + "describeSdk returns " + std::to_string(code));
        require(version == 30000, at + "version " + std::to_string(version) + ", not 30000");
        for (int32_t i = 0; i < guard; ++i)
            require(buffer[size_t(i)] == guardUnit &&
                        buffer[size_t(guard + capacity + i)] == guardUnit,
                    at + "writes outside the buffer");
        // No room means no terminator either, so this capacity must leave before the search below,
        // which demands one.
        if (capacity == 0) {
            require(std::all_of(buffer.begin(), buffer.end(),
                                [](char16_t c) { return c == guardUnit; }),
                    at + "writes into a buffer of no room");
            continue;
        }
        const char16_t* text = buffer.data() + guard;
        // The buffer was filled with a unit that is not zero, so a zero found here was written by
        // describeSdk.
        const auto end = std::find(text, text + capacity, u'\0');
        require(end != text + capacity, at + "no terminator within the capacity");
        const std::u16string written(text, end);
        if (full.empty()) {
            full = written;
            require(full == u"MS Compiler V1600", "the version text is not \"MS Compiler V1600\"");
            continue;
        }
        require(written == full.substr(0, size_t(capacity - 1)),
                at + "the text is not the version text truncated to fit");
    }
}

// Tries one creation with a fresh host object and passes only if both the code and the stored
// pointer are right. The text in what opens the failure message, so callers phrase it as the
// subject of a sentence.
void createAndCheckRefused(Subject& subject, const std::u16string& id, int32_t subType,
                           const std::string& what) {
    HostObject host;
    void* result = garbage;
    const int32_t code =
        subject.factory()->createInstance(id.c_str(), subType, host.unknown(), &result);
    require(code == gmpi::Unsupported && result == nullptr,
            what + " with sub-type " + std::to_string(subType) + " gives " + std::to_string(code) +
                (result ? " and stores an object" : "") + " instead of Unsupported and null");
}

void refusesUnknownIds(Subject& subject, const Settings&) {
    // The lengths 0, 1, 14 and 300 all differ, which matters because the failure message
    // identifies an id by its length alone.
    const std::u16string unknown[] = {u"", u"?", u"No Such Module", std::u16string(300, u'x')};
    for (const std::u16string& id : unknown)
        for (int32_t subType : {gmpi::SubTypeAudio, gmpi::SubTypeGui})
            createAndCheckRefused(subject, id, subType,
                                  "an id of " + std::to_string(id.size()) + " unknown characters");
}

// Builds ids one small edit away from each real one and expects both sub-types to be refused. For
// "Ab1" they are "ab1", "AB1", "Ab1 ", "Ab1x" and "Ab", so 5 ids and 10 calls. A library with two
// modules whose ids are this close would fail here, since the edited id would then be a real one.
void refusesNearIds(Subject& subject, const Settings&) {
    for (const PluginDescription& plugin : subject.plugins()) {
        const std::u16string id = toUtf16(plugin.id);
        std::vector<std::pair<std::u16string, std::string>> near;
        for (size_t i = 0; i < id.size(); ++i) {
            std::u16string changed = id;
            const char16_t c = changed[i];
            // Upper and lower case of an ASCII letter lie 32 apart. Other characters are skipped:
            // unchanged, they would leave the real id in the list of ids to refuse.
            if (c >= u'a' && c <= u'z')
                changed[i] = char16_t(c - 32);
            else if (c >= u'A' && c <= u'Z')
                changed[i] = char16_t(c + 32);
            else
                continue;
            near.push_back({changed, "\"" + plugin.id + "\" with letter " + std::to_string(i) +
                                         " in the other case"});
        }
        near.push_back({id + u" ", "\"" + plugin.id + "\" and a space"});
        near.push_back({id + u"x", "\"" + plugin.id + "\" and an x"});
        near.push_back({id.substr(0, id.size() - 1), "\"" + plugin.id + "\" less its last letter"});
        for (const auto& [changed, what] : near)
            for (int32_t subType : {gmpi::SubTypeAudio, gmpi::SubTypeGui})
                createAndCheckRefused(subject, changed, subType, what);
        const std::string named = "\"" + plugin.id + "\"";
        // From here on the id is exact and only the sub-type is wrong: first values that are
        // neither audio nor GUI, then whichever of those two the module does not offer.
        for (int32_t subType : {2, -1, 0x7FFFFFFF})
            createAndCheckRefused(subject, id, subType, named);
        if (!plugin.hasAudio)
            createAndCheckRefused(subject, id, gmpi::SubTypeAudio, named + " (GUI only)");
        if (!plugin.hasGui)
            createAndCheckRefused(subject, id, gmpi::SubTypeGui, named + " (audio only)");
    }
}

// Eight threads each make 200 rounds over all modules, creating and at once releasing one object
// per module: 10 modules make 16,000 creations. The plugin list and the factory are fetched
// beforehand, so the threads do not call into subject.
void createsFromManyThreads(Subject& subject, const Settings&) {
    const std::vector<PluginDescription>& plugins = subject.plugins();
    gmpi::IMpFactory* factory = subject.factory();
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            HostObject host; // one each: a host object is called from one thread
            // Threads started early wait here for the last one, so that the creations overlap
            // instead of running one thread after another.
            while (!go)
                std::this_thread::yield();
            for (int round = 0; round < 200; ++round)
                for (const PluginDescription& plugin : plugins) {
                    // One object per module and round: the GUI object is created only for modules
                    // without audio.
                    const int32_t subType = plugin.hasAudio ? gmpi::SubTypeAudio : gmpi::SubTypeGui;
                    void* object = nullptr;
                    factory->createInstance(toUtf16(plugin.id).c_str(), subType, host.unknown(),
                                            &object);
                    auto* unknown = static_cast<gmpi::IMpUnknown*>(object);
                    // Failures are counted, not thrown: an exception leaving a thread's function
                    // would end the whole program. A release that does not return 0 means that a
                    // reference to the new object is still held somewhere.
                    if (!unknown || unknown->release() != 0) ++failures;
                }
        });
    // Must come before the joins, or the threads would wait forever for the signal and the joins
    // for the threads.
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    // Read only after every thread has been joined, so the count is final and require may throw
    // again.
    require(failures == 0,
            std::to_string(failures.load()) +
                " creations from 8 threads at once failed or did not count down to 0");
}

} // namespace

// Each entry gives name, rule, basis and function in the order of Check's fields. The name is what
// findCheck matches, so it has to be unique across all groups for its check to be found.
std::vector<Check> factoryChecks() {
    return {
        {"factory.same", "MP_GetFactory gives the same factory every time", Basis::Contract,
         sameFactory},
        {"factory.identity",
         "the factory answers IMpUnknown and IMpFactory with itself and refuses every other "
         "identifier, even one byte off, with Unsupported and null",
         Basis::Contract, factoryIdentity},
        {"factory.describe-sdk",
         "describeSdk gives version 30000 and the version text truncated to the capacity, "
         "terminator included, writing nothing beyond it",
         Basis::Contract, describesItsSdk},
        {"factory.unknown-ids",
         "createInstance refuses unknown module ids with Unsupported and null", Basis::Contract,
         refusesUnknownIds},
        {"factory.near-ids",
         "module ids compare exactly: ids differing in case or length, and sub-types the module "
         "lacks, are refused with Unsupported and null",
         Basis::Contract, refusesNearIds},
        {"factory.threads",
         "createInstance may be called from many threads at once: 8 threads create and release "
         "every module",
         Basis::Contract, createsFromManyThreads},
    };
}

} // namespace mphost::validate
