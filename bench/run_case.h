// Running a case the way every driver does: the state prepared again, untimed, whenever the
// case has used it up.
#pragma once

#include "cases.h"

namespace mpbench {

// Blocks of one case in a row; Pause and Resume bracket each new preparation.
template <typename Pause, typename Resume> class CaseRunner {
public:
    CaseRunner(Case& c, Pause pause, Resume resume) : c(c), pause(pause), resume(resume) {
        c.prepare();
    }
    void block() {
        c.run();
        if (++sincePrepare < c.blocksInState) return;
        pause();
        c.prepare();
        sincePrepare = 0;
        resume();
    }

private:
    Case& c;
    Pause pause;
    Resume resume;
    int64_t sincePrepare = 0;
};

// The number of samples, events, calls or steps one block of a case holds.
inline int32_t unitsOf(const CaseInfo& info, int32_t blockLength) {
    return info.units ? info.units : blockLength;
}

} // namespace mpbench
