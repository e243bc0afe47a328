/*
 * Reads a module description, creates the audio object it names from a built library and probes
 * that object for its pins. The file variant only loads the bytes and passes them to the text
 * variant, which does the checking. A failed ASSERT leaves the function it stands in, so each step
 * may rely on those before it, down to the pin set, which must not be empty.
 */
#include "description_check.h"

#include "module_description.h"
#include "test_support.h"

#include <fstream>
#include <iterator>
#include <set>

namespace mptest {

void expectDescriptionMatchesAudioModule(const std::string& descriptionFile,
                                         const std::string& libraryName) {
    std::ifstream file(std::string(MP_SOURCE_DIR) + "/descriptions/" + descriptionFile,
                       std::ios::binary);
    ASSERT_TRUE(file) << descriptionFile;
    expectDocumentMatchesAudioModule(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
        libraryName);
}

void expectDocumentMatchesAudioModule(const std::string& xmlText, const std::string& libraryName) {
    const auto document = mphost::parseDescription(xmlText);
    ASSERT_TRUE(document.errors.empty()) << document.errors.front();
    ASSERT_EQ(document.plugins.size(), 1u);
    const mphost::PluginDescription& plugin = document.plugins[0];
    ASSERT_TRUE(plugin.hasAudio);
    ASSERT_FALSE(plugin.audioPins.empty());

    std::u16string moduleId;
    for (char c : plugin.id) {
        // Plain char may be signed, and a byte from 0x80 up would then be negative and pass the
        // comparison without the cast.
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "module ids are ASCII here";
        moduleId += char16_t(c);
    }
    LoadedLibrary loaded(libraryName);
    mphost::HostObject host;
    auto* module = loaded.create<gmpi::IMpPlugin>(moduleId.c_str(), gmpi::SubTypeAudio, host);
    ASSERT_NE(module, nullptr) << plugin.id << " is not registered for an audio object";

    std::set<int32_t> declared;
    for (const mphost::PinDescription& pin : plugin.audioPins)
        declared.insert(pin.id);
    float buffer[16] = {};
    // Declared ids 0, 1 and 4 give the range -2 to 6: those three must return Ok, the six others
    // Failed.
    for (int32_t id = *declared.begin() - 2; id <= *declared.rbegin() + 2; ++id)
        EXPECT_EQ(module->assignBuffer(id, buffer), declared.count(id) ? gmpi::Ok : gmpi::Failed)
            << "pin " << id;
    EXPECT_EQ(module->release(), 0);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

} // namespace mptest
