// The peer envelopes, general-purpose ADSRs of other libraries through their ordinary
// interface: juce::ADSR, stk::ADSR and Faust's en.adsr where the build tree holds their Debian
// packages (see scripts/bench), and a textbook ADSR of ours; a case for each stage of each.
#pragma once

#include "cases.h"

namespace mpbench {

void addPeerCases(std::vector<CaseInfo>& all);

} // namespace mpbench
