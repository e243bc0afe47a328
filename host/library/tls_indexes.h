// The thread-local storage indexes of a Windows process, 1088 at most: a library that takes
// one at each load and never frees it ends its host after about a thousand loads.
#pragma once

#include <vector>

#include <windows.h>

namespace mphost {

// The indexes free, counted by taking them all and freeing them again: no other thread may
// want one meanwhile. Watching the next free index instead misses a library that takes one
// index and frees it and keeps the next.
inline int freeTlsIndexes() {
    std::vector<DWORD> taken;
    taken.reserve(TLS_MINIMUM_AVAILABLE + 1024);
    for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
        taken.push_back(index);
    for (DWORD index : taken)
        TlsFree(index);
    return int(taken.size());
}

} // namespace mphost
