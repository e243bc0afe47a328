/*
 * Finds and reads the description of a module library, and loads the library and asks it for its
 * factory only when a check first needs them. A request for plugins goes through describe(), which
 * loads the library, looks for a description and parses it; the results stay in the Subject for
 * later calls. Hangs recorded from earlier checks become CheckSkipped before a load, or leave
 * single modules out of audioPlugins(). The free functions convert module ids between encodings
 * and turn the hang records into JSON and back.
 */
#include "subject.h"

#include "files/whole_file.h"

#include <algorithm>
#include <filesystem>

namespace mphost::validate {
namespace {

// "dir/Fourstage.so" gives "dir/" and "Fourstage".
std::pair<std::string, std::string> folderAndStem(const std::string& path) {
    // Both separators count on every platform. A bare file name has the folder "", so what is
    // built from it is looked up in the working directory.
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    // Only the last extension goes: "Fourstage.so.1" gives "Fourstage.so". A dot in first place is
    // part of the name, so ".so" stays whole rather than leaving an empty stem.
    if (dot != std::string::npos && dot > 0) file.erase(dot);
    return {folder, file};
}

} // namespace

std::optional<FoundDescription> findDescription(const PluginLibrary& library,
                                                const std::string& path,
                                                const std::string& descriptionsDir) {
    if (auto carried = library.description())
        return FoundDescription{"carried by the library", *carried};
    const auto [folder, stem] = folderAndStem(path);
    // For "/p/Fourstage.so" and the folder "d" this tries "/p/Fourstage.xml", then
    // "d/Fourstage.xml"; the first that can be read wins.
    for (const std::string& candidate :
         {folder + stem + ".xml", descriptionsDir + "/" + stem + ".xml"})
        if (auto text = readWholeFile(candidate)) return FoundDescription{candidate, *text};
    return std::nullopt;
}

std::vector<PluginDescription> readPlugins(const FoundDescription& description) {
    DescriptionDocument document = parseDescription(description.text);
    // One error rejects the whole description, including plugins that were parsed before it.
    if (!document.errors.empty())
        throw std::runtime_error(description.source + ": " + document.errors.front());
    return document.plugins;
}

// Expects well-formed UTF-8, since the lead byte alone decides how many bytes belong to a
// character. E2 82 AC has length 3: E2 & 0x0F is 2, and two steps of six bits make 0x82 and then
// 0x20AC.
std::u16string toUtf16(const std::string& utf8) {
    std::u16string result;
    for (size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        uint32_t code = length == 1 ? byte : byte & (0x3F >> (length - 1));
        // Text that ends inside a character stops this loop early; the step by length then passes
        // the end and finishes the outer loop too.
        for (int k = 1; k < length && i + size_t(k) < utf8.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + size_t(k)]) & 0x3F);
        // Above 16 bits a character takes two units. 0x1F600 less 0x10000 is 0xF600, whose upper
        // ten bits give D83D and lower ten DE00.
        if (code >= 0x10000) {
            result += char16_t(0xD800 + ((code - 0x10000) >> 10));
            result += char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            result += char16_t(code);
        }
        i += size_t(length);
    }
    return result;
}

std::string toUtf8(const std::u16string& text) {
    std::string utf8;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        // Joins a surrogate pair and steps over its second unit: D83D DE00 becomes 0x1F600. This
        // counts on a low surrogate following each high one.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size())
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (code < 0x80) {
            utf8 += char(code);
        } else if (code < 0x800) {
            // 0xE9 becomes C3 A9: the top bits go behind the length mark, the low six into a
            // continuation byte.
            utf8 += char(0xC0 | (code >> 6));
            utf8 += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            utf8 += char(0xE0 | (code >> 12));
            utf8 += char(0x80 | ((code >> 6) & 0x3F));
            utf8 += char(0x80 | (code & 0x3F));
        } else {
            utf8 += char(0xF0 | (code >> 18));
            utf8 += char(0x80 | ((code >> 12) & 0x3F));
            utf8 += char(0x80 | ((code >> 6) & 0x3F));
            utf8 += char(0x80 | (code & 0x3F));
        }
    }
    return utf8;
}

std::string absolutePath(const std::string& path) {
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(std::filesystem::u8path(path), ignored);
    // An error gives an empty path; the caller then gets its own path back unchanged.
    return absolute.empty() ? path : absolute.u8string();
}

void to_json(nlohmann::json& json, const Hung& hung) {
    // The array is made here so that no hung module still gives [], and so that each push_back
    // below appends an [id, where] pair.
    json = {{"loading", hung.loading}, {"modules", nlohmann::json::array()}};
    for (const Hung::Module& module : hung.modules)
        json["modules"].push_back({module.id, module.where});
}

// Appends to hung.modules, so it expects an empty Hung. at() throws when a key or an element is
// absent.
void from_json(const nlohmann::json& json, Hung& hung) {
    hung.loading = json.at("loading").get<std::string>();
    for (const nlohmann::json& module : json.at("modules"))
        hung.modules.push_back({module.at(0).get<std::string>(), module.at(1).get<std::string>()});
}

Subject::Subject(std::string path, std::string descriptionsDir, Hung hung)
    : path(std::move(path)), descriptionsDir(std::move(descriptionsDir)), hung(std::move(hung)) {}

void Subject::expectLoadable() const {
    if (!hung.loading.empty())
        throw CheckSkipped("not run: loading the library hung in " + hung.loading);
}

PluginLibrary& Subject::library() {
    if (!loaded) {
        expectLoadable();
        std::error_code ignored;
        // Taken before the load because the library's own start-up code may change it.
        const std::filesystem::path before = std::filesystem::current_path(ignored);
        tellParent("load");
        loaded = std::make_unique<PluginLibrary>(path);
        tellParent("loaded");
        const std::filesystem::path after = std::filesystem::current_path(ignored);
        // Going back keeps relative paths, such as a relative descriptionsDir, pointing where they
        // did before the load. The change is kept as text for directoryChange().
        if (after != before) {
            changedDirectory = "the library changed the working directory from " +
                               before.u8string() + " to " + after.u8string() + " while loading";
            std::filesystem::current_path(before, ignored);
        }
    }
    return *loaded;
}

gmpi::IMpFactory* Subject::factory() {
    if (!theFactory) {
        gmpi::IMpUnknown* unknown = nullptr;
        // Both the result code and the pointer must be good; a library may report Ok and still
        // leave the pointer null.
        if (library().getFactory(&unknown) != gmpi::Ok || !unknown)
            throw std::runtime_error("MP_GetFactory gives no factory");
        void* asFactory = nullptr;
        if (unknown->queryInterface(gmpi::MP_IID_FACTORY, &asFactory) != gmpi::Ok || !asFactory)
            throw std::runtime_error("the factory does not answer for IMpFactory");
        // The cast from void* holds because queryInterface was asked for exactly this interface.
        theFactory = static_cast<gmpi::IMpFactory*>(asFactory);
    }
    return theFactory;
}

void Subject::describe() {
    if (described) return;
    const auto found = findDescription(library(), path, descriptionsDir);
    if (!found)
        throw CheckSkipped("no module description: the library carries none and no " +
                           folderAndStem(path).second + ".xml was found");
    declared = readPlugins(*found);
    source = found->source;
    // Set last, so that after a missing or malformed description the next call tries again and
    // throws again, instead of handing out an empty list.
    described = true;
}

const std::vector<PluginDescription>& Subject::plugins() {
    describe();
    return declared;
}

// The pointers lead into declared, which is filled once, so they last as long as the Subject does.
std::vector<const PluginDescription*> Subject::audioPlugins() {
    std::vector<const PluginDescription*> result;
    std::string left;
    for (const PluginDescription& plugin : plugins()) {
        if (!plugin.hasAudio) continue;
        const auto same = [&](const Hung::Module& module) { return module.id == plugin.id; };
        const auto found = std::find_if(hung.modules.begin(), hung.modules.end(), same);
        if (found == hung.modules.end())
            result.push_back(&plugin);
        else
            left += (left.empty() ? "" : "; ") +
                    ("module \"" + plugin.id + "\" hung in " + found->where);
    }
    // Hung modules are named only when no other audio module remains. With A and B both hung, the
    // reason lists both, separated by "; ".
    if (result.empty())
        throw CheckSkipped(left.empty() ? "the library describes no audio module"
                                        : "not run: " + left);
    return result;
}

const std::string& Subject::descriptionSource() {
    describe();
    return source;
}

} // namespace mphost::validate
