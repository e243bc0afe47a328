// Where a patch finds the pins of its modules: in the module descriptions, a library's own or
// the XML file beside the library or in the descriptions folder.
#pragma once

#include "patch/patch.h"

#include <map>
#include <string>

namespace mphost {

// Looks for <Library>.xml in pluginFolder, then in descriptionFolder, then in the library
// itself. Each library is read once.
PinCatalogue descriptionCatalogue(const std::string& pluginFolder,
                                  const std::string& descriptionFolder);

} // namespace mphost
