// The tables a render shows and writes: its module instances with what each did, and its GUI
// session's steps.
#pragma once

#include "patch/patch.h"
#include "run/patch_runner.h"

#include <string>
#include <vector>

namespace mphost::cli {

// Each instance's samples processed, blocks asleep and CPU time a block, and the host's
// objections to their calls.
std::string moduleTable(const Patch& patch, const PatchRunner& runner);
// Each action of the session and what the module sent back.
std::string sessionTable(const std::vector<SessionRow>& rows);

} // namespace mphost::cli
