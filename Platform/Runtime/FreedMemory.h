// The C library's heap: the allocator keeps freed blocks for reuse, in one pool per thread that
// allocated, and after a burst of work on other threads (a flood of connections) most of it stays
// resident unless it is handed back to the system explicitly.
#pragma once

namespace duvela::platform {

// Gives the whole free pages of every pool back to the system.
void returnFreedMemory();
// Lets every thread allocate from the one pool of the process: what a burst of threads frees is
// then reused by all of them instead of staying behind in pools of their own. Called before the
// program starts any thread.
void useOneMemoryPool();

}  // namespace duvela::platform
