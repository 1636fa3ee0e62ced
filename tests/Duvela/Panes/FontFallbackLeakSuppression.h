// Fontconfig keeps the pattern sets of a font fallback (an emoji typed into a field) until the
// process ends; nothing the caller frees reaches them. Included by exactly one source file of the
// panes' test program, so the leak checker reports only leaks of our own.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
