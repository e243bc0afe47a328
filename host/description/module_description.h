// Module descriptions: the XML documents that tell a host a module's id, display name,
// category and pins. Read with the host's own XML reader and checked against the form every
// description of this project keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mphost {

struct PinDescription {
    int32_t id = -1;
    std::string name;
    std::string direction; // "in" or "out"
    std::string datatype;  // "float", "bool", "int" or "text"
    std::string rate;      // "audio" for an audio pin, else empty
    std::string hostConnect;
    std::string isPolyphonic;
    // For the user of the host: the value a new pin holds, its range, and for integer pins
    // with named values the list of names in the form «Off,Low=10,High».
    std::string defaultValue, minimum, maximum, items;
    // What the pin does, in which unit and range, and what a user hears of it: the comment
    // right before the pin in the description, its lines unindented.
    std::string note;
};

struct PluginDescription {
    std::string id, name, category;
    bool hasAudio = false, hasGui = false;
    std::vector<PinDescription> audioPins; // the <Audio> element's pins
    std::vector<PinDescription> guiPins;   // the <GUI> element's pins
};

struct DescriptionDocument {
    std::vector<PluginDescription> plugins;
    std::vector<std::string> errors; // every departure from the form, empty for a good one
};

DescriptionDocument parseDescription(const std::string& xmlText);

} // namespace mphost
