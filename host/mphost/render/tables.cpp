/*
 * Builds the two text tables as strings, leaving it to the caller to print or save them. Each
 * makes a first pass over its rows to find the column widths and a second to write them, with pad
 * for text on the left and padLeft for numbers on the right.
 */
#include "render/tables.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace mphost::cli {
namespace {

// Text longer than the width is returned whole, never cut; it would push the columns after it to
// the right.
std::string pad(std::string text, size_t width) {
    if (text.size() < width) text += std::string(width - text.size(), ' ');
    return text;
}

std::string padLeft(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}
} // namespace

std::string moduleTable(const Patch& patch, const PatchRunner& runner) {
    // The widths start at the lengths of the headings "instance" and "module", so that short names
    // do not make a column narrower than its heading. Two blanks are added as a gap where they are
    // used.
    size_t nameWidth = 8, idWidth = 6;
    for (const ModuleInstance& m : patch.instances) {
        nameWidth = std::max(nameWidth, m.name.size());
        idWidth = std::max(idWidth, m.moduleId.size());
    }
    std::ostringstream out;
    const int64_t blocks = runner.blocksDone();
    out << patch.instances.size() << " module instances, " << blocks << " blocks of "
        << patch.blockLength << " samples at " << patch.sampleRate << " Hz\n"
        << pad("instance", nameWidth + 2) << pad("module", idWidth + 2)
        << padLeft("samples processed", 18) << padLeft("blocks asleep", 15)
        << padLeft("CPU us/block", 14) << '\n';
    double totalMicroseconds = 0;
    char cpu[32];
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const ModuleInstance& m = patch.instances[i];
        out << pad(m.name, nameWidth + 2) << pad(m.moduleId, idWidth + 2);
        // A GUI's row ends here: its statistics are not read and it adds nothing to the total.
        if (m.pins.gui) {
            out << padLeft("GUI", 18) << '\n';
            continue;
        }
        const InstanceStats& s = runner.stats(i);
        // Nanoseconds to microseconds, then shared over all blocks: 6,400,000 ns in 100 blocks
        // give 64.000. Before any block has run it is 0 instead of a division by zero.
        const double perBlock = blocks ? s.process.nanoseconds() / 1000.0 / double(blocks) : 0;
        totalMicroseconds += perBlock;
        std::snprintf(cpu, sizeof cpu, "%.3f", perBlock);
        out << padLeft(std::to_string(s.samplesProcessed), 18)
            << padLeft(std::to_string(s.blocksAsleep), 15) << padLeft(cpu, 14) << '\n';
    }
    std::snprintf(cpu, sizeof cpu, "%.3f", totalMicroseconds);
    // The 33 blanks span the two columns without a total, 18 + 15 wide, so that the sum stands
    // under the CPU column.
    out << pad("all", nameWidth + 2 + idWidth + 2) << padLeft("", 33) << padLeft(cpu, 14) << '\n';
    for (const std::string& problem : runner.problems())
        out << "host objects: " << problem << '\n';
    return out.str();
}

std::string sessionTable(const std::vector<SessionRow>& rows) {
    size_t width = 6;
    for (const SessionRow& row : rows)
        width = std::max(width, row.action.size());
    std::ostringstream out;
    out << pad("step", 6) << pad("action", width + 2) << "sent\n";
    for (size_t i = 0; i < rows.size(); ++i)
        out << pad(std::to_string(i + 1), 6) << pad(rows[i].action, width + 2)
            << (rows[i].sent.empty() ? "-" : rows[i].sent) << '\n';
    return out.str();
}

} // namespace mphost::cli
