// A render held against what it should be: its probes against the WAV files of an earlier
// render, and their digests against golden ones.
#pragma once

#include "patch/patch.h"
#include "render/output_folder.h"

#include <map>
#include <string>
#include <vector>

namespace mphost::cli {

// Each probe's digest by "<patch>/<probe>".
using Digests = std::map<std::string, std::string>;

// Compares each probe's file (probePaths, in the patch's order) with the file of its name in
// the folder against; writes the differences beside the probe. True when every probe is within
// the tolerance.
bool compare(const Patch& patch, const std::vector<std::string>& probePaths,
             const std::string& against, double tolerance, OutputFolder& into);

// A digest file's text: a line "<patch>/<probe> <digest>" per probe, sorted.
std::string digestText(const Digests& digests);
// Puts the digests into the digest file at path in place of the patch's (those of stem).
void writeDigests(const std::string& path, const std::string& stem, const Digests& digests);
// Checks the digests against the golden ones of the file at path, saying each that differs or
// is missing on either side; status becomes 1 then. All as golden is said while status is 0.
void checkDigests(const std::string& path, const std::string& stem, const Digests& digests,
                  int& status);

} // namespace mphost::cli
