// GUI objects: values of every size delivered to every pin, and what they send back.
#include "gui_interface.h"
#include "validate/catalogue.h"
#include "validate/guarded_run.h"

#include <set>

namespace mphost::validate {
namespace {

// Sends 200 rounds of values to each declared GUI pin, then tries two undeclared ids, and last
// reads host.calls, where the host has recorded what the object sent back in the meantime.
void takesAnyValue(Subject& subject, const Settings& settings) {
    bool any = false;
    for (const PluginDescription& plugin : subject.plugins()) {
        if (!plugin.hasGui) continue;
        any = true;
        const std::string name = "\"" + plugin.id + "\"";
        HostObject host;
        auto* gui = subject.create<gmpi::IMpUserInterface>(plugin.id, gmpi::SubTypeGui, host);
        require(gui, name + "'s GUI object is not created");
        // The map is walked in ascending id order, so the same seed gives the same pin the same
        // sizes and bytes in every run.
        std::map<int32_t, const PinDescription*> declared;
        for (const PinDescription& pin : plugin.guiPins)
            declared[pin.id] = &pin;
        // Seeded again for each plugin, so what one receives does not depend on the plugins before
        // it.
        Random random(settings.seed);
        // One byte more than the largest size below, 63, so no call names more bytes than the
        // buffer holds.
        uint8_t bytes[64];
        for (int round = 0; round < 200; ++round)
            for (const auto& [id, pin] : declared) {
                // Sizes 0, odd, too short and too long for every kind of pin.
                const int32_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 63};
                // The bounds are the first and last index of sizes and must follow any change to
                // that list.
                const int32_t size = sizes[random.between(0, 9)];
                for (uint8_t& b : bytes)
                    b = uint8_t(random.between(0, 3) == 0 ? random.next() : 0);
                require(gui->setPinValue(id, 0, size, bytes) == gmpi::Ok,
                        name + " refuses a value of " + std::to_string(size) + " bytes for pin " +
                            std::to_string(id));
                require(gui->announcePin(id, 0) == gmpi::Ok,
                        name + " refuses the announcement of pin " + std::to_string(id));
            }
        for (int32_t unknown : {-1, 1000}) {
            require(gui->setPinValue(unknown, 0, 4, bytes) == gmpi::Failed &&
                        gui->announcePin(unknown, 0) == gmpi::Failed,
                    name + " does not refuse the undeclared pin " + std::to_string(unknown));
        }
        for (const HostCall& call : host.calls) {
            const auto found = declared.find(call.pinId);
            require(found != declared.end(), name + " sends a value for pin " +
                                                 std::to_string(call.pinId) +
                                                 ", which the description does not declare");
            const std::string& type = found->second->datatype;
            const size_t size = call.bytes.size();
            // An int needs exactly 4 bytes and a bool 1. Any other type needs an even count, 0
            // included: 6 bytes pass, 5 fail.
            const bool fits = type == "int"    ? size == 4
                              : type == "bool" ? size == 1
                                               : size % 2 == 0;
            require(fits, name + " sends " + std::to_string(size) + " bytes for the " + type +
                              " pin " + std::to_string(call.pinId));
        }
        // Creation gave one reference and nothing above adds another, so a count other than 0
        // comes from the object itself.
        require(gui->release() == 0, name + "'s last release does not destroy it");
    }
    // Without this a library with no GUI module would pass although nothing was tried.
    if (!any) throw CheckSkipped("the library describes no GUI module");
}

} // namespace

std::vector<Check> guiChecks() {
    return {
        {"gui.pins",
         "a GUI object takes values of any size for its declared pins, refuses undeclared ones, "
         "and sends values only for declared pins, in their sizes",
         Basis::Contract, takesAnyValue},
    };
}

} // namespace mphost::validate
