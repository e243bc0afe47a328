// The peer envelope, juce::ADSR, from Debian's JUCE module sources when the build tree holds
// them (see the README); without them there are no peer cases.
#pragma once

#include "cases.h"

namespace mpbench {

void addPeerCases(std::vector<CaseInfo>& all);

} // namespace mpbench
