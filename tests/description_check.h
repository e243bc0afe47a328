// Holds a file of descriptions/ against the audio module a built library registers.
#pragma once

#include <string>

namespace mptest {

// The file describes one plugin whose id the library registers for an audio object; every
// pin id it declares takes assignBuffer, and the ids beside them (up to two below the lowest
// and above the highest, and the gaps) are refused.
void expectDescriptionMatchesAudioModule(const std::string& descriptionFile,
                                         const std::string& libraryName);
// The same for a description's text, such as the one a library carries itself.
void expectDocumentMatchesAudioModule(const std::string& xmlText, const std::string& libraryName);

} // namespace mptest
