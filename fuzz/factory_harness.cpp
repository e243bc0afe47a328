/*
 * Plays up to 96 random steps against a module factory and compares the answers with a small model
 * kept beside it. A step creates an object, queries one, releases one or asks for the version
 * text; created objects go into a list with the reference count they should have, and later query
 * and release steps pick from that list. After the last step the remaining objects are released
 * and the references still held on each host are compared with the expected number. The first
 * mismatch ends the run and becomes the returned text.
 */
#include "factory_harness.h"

#include "audio_host.h"
#include "gui_interface.h"
#include "run/host_object.h"

#include <memory>

namespace mpfuzz {
namespace {

using namespace gmpi;

// An object answers two of these, so an unchanged pick tests refusals as well as matches.
const MpGuid knownGuids[] = {MP_IID_UNKNOWN,    MP_IID_PLUGIN,         MP_IID_FACTORY,
                             MP_IID_AUDIO_HOST, MP_IID_USER_INTERFACE, MP_IID_GUI_HOST};

MpGuid guidFrom(Choices& c) {
    MpGuid guid = c.pick(knownGuids);
    if (c.flip()) {
        // One byte off a known identifier, or anything.
        auto* bytes = reinterpret_cast<uint8_t*>(&guid);
        // The XOR mask starts at 1, so the chosen byte does change and the result differs from the
        // listed identifier.
        if (c.flip())
            bytes[c.below(16)] ^= uint8_t(1 + c.below(255));
        else
            for (int i = 0; i < 16; ++i)
                bytes[i] = uint8_t(c.bits(1));
    }
    return guid;
}

// A module id: a registered one, one a unit away from it (changed, case flipped, cut or
// lengthened), or any units.
std::u16string idFrom(Choices& c, const std::vector<RegisteredModule>& registered) {
    // The list and the ids in it must not be empty, as indexes are drawn below their sizes.
    std::u16string id = registered[c.below(uint32_t(registered.size()))].id;
    switch (c.below(6)) {
    case 0:
        // The mask is never 0, so the unit changes. A mask equal to the unit turns it into a
        // terminator, and the factory then sees a shorter id.
        id[c.below(uint32_t(id.size()))] ^= char16_t(1 + c.below(0xFFFE));
        break;
    case 1: {
        char16_t& u = id[c.below(uint32_t(id.size()))];
        // ASCII cases lie 32 apart ('A' is 65, 'a' is 97). Any other unit is left alone, so the id
        // may still be a registered one.
        if (u >= u'a' && u <= u'z')
            u = char16_t(u - 32);
        else if (u >= u'A' && u <= u'Z')
            u = char16_t(u + 32);
        break;
    }
    case 2:
        // The new length is below the old one: at least one unit goes, and possibly all of them.
        id.resize(c.below(uint32_t(id.size())));
        break;
    case 3:
        id += char16_t(c.bits(2));
        break;
    case 4:
        id.clear();
        for (uint32_t n = c.below(24); n > 0; --n)
            id += char16_t(c.bits(2));
        break;
    default:
        break;
    }
    return id;
}

// What a created object answers for an identifier: itself for its own two, else nothing.
bool answers(int32_t subType, const MpGuid& iid) {
    return iid == MP_IID_UNKNOWN ||
           iid == (subType == SubTypeAudio ? MP_IID_PLUGIN : MP_IID_USER_INTERFACE);
}

// One object the run holds. references mirrors the count the object should report, and the entry
// is removed when it reaches 0, since the pointer must not be used after that.
struct Living {
    IMpUnknown* object;
    int32_t subType;
    int32_t references;
};

} // namespace

std::string runFactory(IMpFactory& factory, const std::vector<RegisteredModule>& registered,
                       Choices& c) {
    // Host objects with both services, with one of them, with none.
    mphost::HostSettings audioOnly, guiOnly, neither;
    audioOnly.offerGuiHost = false;
    guiOnly.offerAudioHost = false;
    neither.offerAudioHost = neither.offerGuiHost = false;
    mphost::HostObject hosts[] = {mphost::HostObject{}, mphost::HostObject{audioOnly},
                                  mphost::HostObject{guiOnly}, mphost::HostObject{neither}};
    // References that GUI objects are expected to hold on each host at the end, one slot per host.
    int32_t keptByGui[4] = {};
    std::vector<Living> living;
    std::string problem;
    // Keeps the first message only, as later ones may just follow from it.
    auto fail = [&](const std::string& what) {
        if (problem.empty()) problem = what;
    };

    for (int step = 0; step < 96 && !c.exhausted() && problem.empty(); ++step) {
        // Two of the five values create, so that the other steps tend to find objects to work on.
        switch (c.below(5)) {
        case 0:
        case 1: {
            const std::u16string id = idFrom(c, registered);
            const int32_t subTypes[] = {SubTypeAudio, SubTypeGui, 2, -1, INT32_MIN, INT32_MAX};
            const int32_t subType = c.pick(subTypes);
            const size_t hostIndex = c.below(5); // 4: no host object
            IMpUnknown* host = hostIndex < 4 ? hosts[hostIndex].unknown() : nullptr;
            const bool noPlace = c.oneIn(16);
            const bool nullId = c.oneIn(16);
            void* object = reinterpret_cast<void*>(uintptr_t(0xBAD)); // must be overwritten
            const int32_t result = factory.createInstance(nullId ? nullptr : id.c_str(), subType,
                                                          host, noPlace ? nullptr : &object);

            // The factory reads the id up to its first terminator.
            const std::u16string seen = id.substr(0, id.find(u'\0'));
            // The order of the rules matters: a missing result place gives Failed whatever the id
            // is; an unknown id or sub-type gives Unsupported; a known pair gives Failed without a
            // host offering the service of its kind. An audio module with host 2, which has no
            // audio service, is thus expected to give Failed.
            int32_t expected = Unsupported;
            if (noPlace) {
                expected = Failed;
            } else if (!nullId) {
                for (const RegisteredModule& m : registered)
                    if (seen == m.id && subType == m.subType) {
                        const mphost::HostSettings* s =
                            hostIndex < 4 ? &hosts[hostIndex].settings : nullptr;
                        const bool served =
                            s && (subType == SubTypeAudio ? s->offerAudioHost : s->offerGuiHost);
                        expected = served ? Ok : Failed;
                    }
            }
            if (result != expected) {
                fail("createInstance gave " + std::to_string(result) + " for sub-type " +
                     std::to_string(subType) + ", host " + std::to_string(hostIndex) +
                     "; expected " + std::to_string(expected));
                break;
            }
            if (noPlace) break;
            // Ok must come with an object and any other result with null. The non-null start value
            // makes an untouched place look like an object, so a failure that stores nothing is
            // noticed.
            if ((result == Ok) != (object != nullptr)) {
                fail("createInstance gave " + std::to_string(result) + " and stored " +
                     (object ? "an object" : "null"));
                break;
            }
            if (result != Ok) break;
            auto* created = static_cast<IMpUnknown*>(object);
            // Raising and dropping the count reads it without changing it: 2 and then 1 shows that
            // it began at 1.
            if (created->addRef() != 2 || created->release() != 1)
                fail("a new object's count is not 1");
            // Only a creation with a host object gets this far, so hostIndex is below 4 where it
            // indexes keptByGui.
            living.push_back({created, subType, 1});
            // A GUI object keeps its host's reference for good: too long is harmless, while
            // an over-release could destroy the host.
            if (subType == SubTypeGui) ++keptByGui[hostIndex];
            break;
        }
        case 2: {
            if (living.empty()) break;
            const size_t i = c.below(uint32_t(living.size()));
            Living& l = living[i];
            const MpGuid iid = guidFrom(c);
            void* answer = reinterpret_cast<void*>(uintptr_t(0xBAD));
            const int32_t result = l.object->queryInterface(iid, &answer);
            // Success must give back the very pointer that was created, and it adds a reference
            // that a later release has to return. A refusal must set the place to null.
            if (answers(l.subType, iid)) {
                if (result != Ok || answer != l.object)
                    fail("queryInterface of its own interface gave " + std::to_string(result));
                else
                    ++l.references;
            } else if (result != Unsupported || answer != nullptr) {
                fail("queryInterface of another interface gave " + std::to_string(result));
            }
            break;
        }
        case 3: {
            if (living.empty()) break;
            const size_t i = c.below(uint32_t(living.size()));
            const int32_t left = living[i].object->release();
            // The model's count drops inside the comparison, so the test for 0 below already sees
            // the new value.
            if (left != --living[i].references)
                fail("release gave " + std::to_string(left) + ", expected " +
                     std::to_string(living[i].references));
            if (living[i].references == 0) living.erase(living.begin() + std::ptrdiff_t(i));
            break;
        }
        default: {
            // The text has 17 units, 18 with its terminator, so 17, 18 and 19 lie around the exact
            // fit.
            const int32_t capacities[] = {INT32_MIN, -1, 0, 1, 2, 7, 8, 17, 18, 19, 64};
            const int32_t capacity = c.pick(capacities);
            const size_t room = size_t(std::max(capacity, 0));
            std::unique_ptr<char16_t[]> text(new char16_t[room]); // exactly the capacity
            int32_t version = 0;
            const bool noVersion = c.oneIn(8);
            const int32_t result =
                factory.describeSdk(noVersion ? nullptr : &version, capacity, text.get());
            if (noVersion) {
                if (result != Failed) fail("describeSdk without a version place succeeded");
                break;
            }
            const std::u16string full = u"MS Compiler V1600";
            // One unit is set aside for the terminator: capacity 8 keeps the 7 units "MS Comp" and
            // a zero at index 7. With no room the text is not looked at.
            const size_t kept = std::min(full.size(), room ? room - 1 : 0);
            if (result != Ok || version != 30000 ||
                (room > 0 && (full.compare(0, kept, text.get(), kept) != 0 || text[kept] != 0)))
                fail("describeSdk with capacity " + std::to_string(capacity) + " wrote wrongly");
            break;
        }
        }
    }
    // Has to come before the hosts are asked for their counts, as a living object may still hold
    // its host.
    for (const Living& l : living)
        for (int32_t r = l.references; r > 0; --r)
            l.object->release();
    // Only GUI objects add to keptByGui, so an audio object must have returned its host's
    // reference by now.
    for (size_t h = 0; h < 4; ++h)
        if (problem.empty() && hosts[h].outstandingReferences() != keptByGui[h])
            problem = "the objects kept " + std::to_string(hosts[h].outstandingReferences()) +
                      " references to host " + std::to_string(h) + ", not " +
                      std::to_string(keptByGui[h]);
    return problem;
}

} // namespace mpfuzz
