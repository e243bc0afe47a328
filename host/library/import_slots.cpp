/*
 * Rewrites the import table of a DLL that is already in memory, so that its calls to chosen
 * functions go elsewhere. Offsets in the headers are relative to the module's base, and each is
 * added to it before use. Per imported DLL, two arrays are walked in step: one still leads to the
 * functions' names, the other holds the addresses that calls go through.
 */
#include "library/import_slots.h"

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <stdexcept>

namespace mphost {

void redirectImports(const std::string& path, const std::vector<ImportRedirect>& redirects) {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(path.c_str()));
    if (!base) throw std::runtime_error(path + ": not loaded");
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* library =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name; ++library) {
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal has no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            for (const ImportRedirect& redirect : redirects) {
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), redirect.function))
                    continue;
                // An address already held stays: on a second call the slot holds the replacement,
                // and storing that would make a replacement that forwards to the original call
                // itself.
                if (!*redirect.original)
                    *redirect.original = reinterpret_cast<void*>(slots->u1.Function);
                DWORD protection;
                // The loader may leave the import table read-only, where a plain write would
                // fault.
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                               &protection);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(redirect.replacement);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection,
                               &protection);
            }
        }
    }
}

} // namespace mphost
#endif
