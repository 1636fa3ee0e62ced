/*
 * Adjusts glibc's malloc: trimming with no spare top kept, one arena.
 */
#include "Platform/Runtime/FreedMemory.h"

#include <malloc.h>

namespace duvela::platform {

void returnFreedMemory() {
    malloc_trim(0);
}

void useOneMemoryPool() {
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace duvela::platform
