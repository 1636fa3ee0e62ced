// Leaves a crash record when the program dies of a fatal signal: "Duvela-<UTC time>-<pid>.crash"
// in the application's crash folder, which the support report packs and the crash notice reads.
// The handler does only async-signal-safe work (a prepared path, open, write, the stack written
// by the unwinder warmed up at install), runs on its own stack so that a stack overflow is
// recorded too, then lets the signal take its default course.
#pragma once

#include <filesystem>

namespace duvela::CrashRecorder {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, recording into `folder`
// (made private to the user when missing). False when the folder path is too long to prepare.
bool install(const std::filesystem::path& folder);

// The record's name for a time (seconds since 1970, UTC) and a process id, written into `out`
// without allocating; answers its length. For the handler and its tests.
std::size_t recordName(long long seconds, long pid, char* out, std::size_t capacity);

}  // namespace duvela::CrashRecorder
