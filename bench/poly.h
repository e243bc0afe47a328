// A polyphonic patch through the host's patch runner: voices of Bivox, Gatespan, ADSR and Hushgate
// at 44.1 kHz in blocks of 64, some playing, the rest silent and asleep; the runner carries the
// events, feeds the connections, mixes the voices and passes over the voices asleep.
#pragma once

#include "cases.h"

namespace mpbench {

void addPolyCases(std::vector<CaseInfo>& all);

} // namespace mpbench
