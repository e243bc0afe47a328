// Where a patch finds the pins of its modules: in the module descriptions (a library's own,
// or the XML file beside the library or in the descriptions folder), or in pin tables that a
// build with descriptions wrote for one without.
#pragma once

#include "patch.h"

#include <map>
#include <string>

namespace mphost {

// By library, then module id.
using PinTables = std::map<std::string, std::map<std::string, ModulePins>>;

#ifdef MPHOST_HAS_DESCRIPTIONS
// Looks for <Library>.xml in pluginFolder, then in descriptionFolder, then in the library
// itself. Each library is read once.
PinCatalogue descriptionCatalogue(const std::string& pluginFolder,
                                  const std::string& descriptionFolder);
#endif

// The pins of the modules a patch uses, as JSON, and the catalogue reading them back.
std::string pinTablesJson(const Patch& patch);
PinCatalogue pinTableCatalogue(const std::string& json);

} // namespace mphost
