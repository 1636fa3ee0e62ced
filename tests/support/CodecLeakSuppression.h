// libx265 3.5 loses one parameter block (about 1 KB) in every x265_encoder_open; nothing the
// caller frees reaches it. Include this header in exactly one source file of each test program
// that opens HEVC encoders, so the leak checker reports only leaks of our own.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
