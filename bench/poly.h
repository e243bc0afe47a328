// A polyphonic patch through the host core: voices of ADSR into Hushgate at 48 kHz in blocks
// of 64, some sounding, the rest silent and asleep, the host calling only modules awake.
#pragma once

#include "cases.h"

namespace mpbench {

void addPolyCases(std::vector<CaseInfo>& all);

} // namespace mpbench
