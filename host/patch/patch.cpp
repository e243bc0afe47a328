#include "patch/patch.h"
#include "files/whole_file.h"
#include "patch/patch_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace mphost {

double samplesOf(const std::string& text, float sampleRate) {
    char* end = nullptr;
    const double amount = std::strtod(text.c_str(), &end);
    const std::string unit = end;
    const double seconds = unit == "s" ? amount : unit == "ms" ? amount / 1000 : -1;
    return end != text.c_str() && amount >= 0 && seconds >= 0 ? seconds * double(sampleRate) : -1;
}

namespace {

using reading::deepestNesting;
using reading::json;
using reading::largestFile;
using reading::mostMembers;

// "path: line 3, column 7: " for the byte at index.
std::string textPlace(const std::string& text, const std::string& path, size_t index) {
    const size_t line =
        size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(index), '\n'));
    const size_t lineStart = index ? text.rfind('\n', index - 1) : std::string::npos;
    const size_t column = index - (lineStart == std::string::npos ? 0 : lineStart + 1);
    return path + ": line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) +
           ": ";
}

// Refuses, before the document is built, what would make building it slow or large: nesting
// deeper than a patch has, an object of very many members (each new member is compared with
// the ones before it), a number beyond a double's range.
void checkShape(const std::string& text, const std::string& path) {
    std::vector<size_t> members; // per open array (0) or object (its members so far)
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto fail = [&](const std::string& what) {
            throw PatchError(textPlace(text, path, i) + what);
        };
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '{' || c == '[') {
            members.push_back(c == '{' ? 1 : 0);
            if (members.size() > deepestNesting) fail("arrays and objects nest deeper than 32");
        } else if ((c == '}' || c == ']') && !members.empty()) {
            members.pop_back();
        } else if (c == ',' && !members.empty() && members.back() > 0 &&
                   ++members.back() > mostMembers) {
            fail("an object of more than 1000 members");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t end = std::min(text.find_first_not_of("+-.0123456789eE", i), text.size());
            if (!std::isfinite(std::strtod(text.substr(i, end - i).c_str(), nullptr)))
                fail("a number beyond the range of numbers, about 1.8e308");
            i = end - 1;
        }
    }
}

// The patch file's text. Refused whole when it is no file, or larger than a patch is: a
// device or a pipe is read only so far.
std::string readPatchText(const std::string& path) {
    FileText read = readFileText(path, largestFile);
    switch (read.problem) {
    case FileText::Missing:
        throw PatchError(path + ": no such file");
    case FileText::Folder:
        throw PatchError(path + ": a folder, not a patch file");
    case FileText::Unreadable:
        throw PatchError(path + ": cannot read the file");
    case FileText::TooLarge:
        throw PatchError(path + ": larger than a patch file may be, 8 MiB");
    case FileText::None:
        break;
    }
    if (read.text.empty()) throw PatchError(path + ": an empty file, not a patch");
    return std::move(read.text);
}

} // namespace

Patch parsePatch(const std::string& text, const std::string& path, const PinCatalogue& catalogue,
                 const WavReader& readWav) {
    checkShape(text, path);
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        // The byte the parser stopped at, counted from 1.
        const size_t byte = std::min(e.byte, text.size());
        std::string what = e.what();
        const size_t colon = what.find("syntax error");
        throw PatchError(textPlace(text, path, byte ? byte - 1 : 0) +
                         (colon == std::string::npos ? what : what.substr(colon)));
    }
    return reading::PatchReader(document, path, catalogue, readWav).read();
}

Patch readPatch(const std::string& path, const PinCatalogue& catalogue, const WavReader& readWav) {
    Patch patch = parsePatch(readPatchText(path), path, catalogue, readWav);
    for (const std::string& warning : patch.warnings)
        std::cerr << warning << '\n';
    return patch;
}

} // namespace mphost
