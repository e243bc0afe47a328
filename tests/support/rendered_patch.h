// A patch run whole through the patch runner with the real module libraries, block by block:
// every probe's samples, and per instance whether it was asleep after each block.
#pragma once

#include "patch/patch.h"
#include "run/patch_runner.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace mptest {

struct RenderedPatch {
    explicit RenderedPatch(mphost::Patch read)
        : patch(std::move(read)), runner(patch, "plugins"), probes(patch.probes.size()),
          asleep(patch.instances.size()) {
        for (bool more = true; more;) {
            more = runner.run(1);
            for (size_t p = 0; p < probes.size(); ++p)
                probes[p].insert(probes[p].end(), runner.probeBlock(p),
                                 runner.probeBlock(p) + runner.lastBlockLength());
            for (size_t i = 0; i < asleep.size(); ++i)
                asleep[i].push_back(runner.asleep(i));
        }
    }
    const std::vector<float>& probe(const std::string& name) const {
        for (size_t i = 0; i < patch.probes.size(); ++i)
            if (patch.probes[i].name == name) return probes[i];
        throw std::runtime_error("no probe " + name);
    }
    const mphost::InstanceStats& stats(const std::string& name) const {
        for (size_t i = 0; i < patch.instances.size(); ++i)
            if (patch.instances[i].name == name) return runner.stats(i);
        throw std::runtime_error("no instance " + name);
    }

    mphost::Patch patch;
    mphost::PatchRunner runner;
    std::vector<std::vector<float>> probes;
    std::vector<std::vector<bool>> asleep;
};

} // namespace mptest
