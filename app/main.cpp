// `duvela`: the tray application that shares an extra display with a paired phone, one copy per
// user: a start while a copy runs hands that copy the person's wish to see it and ends, having
// made nothing. The copy that runs opens the X display named by $DISPLAY, or starts an X server of
// its own when there is none, clears away the displays that killed copies left on it, reads the
// settings (the paired phones' secrets only once it runs, away from its main queue), and runs as
// an icon in the tray with the menu panel under it, a welcome on first launch, and a quit (the
// tray's, a stop signal's, the session's end) that never hangs. A signal at any moment of the
// start-up ends it as promptly, with what it had made let go.
//
// "--ui-demo SCENE" shows one canned scene in one window instead, prints the window's id and
// ends after "--demo-seconds" (20 by default); it reads and writes nothing of the user's.
// "--help" prints the options and ends; an option it does not know, or an option's value that is
// missing or malformed, ends it with them on standard error.
//
// The steps of the start, in their order, are app/StartUp's.
#include "Platform/Runtime/FreedMemory.h"
#include "app/StartUp.h"

int main(int argc, char** argv) {
    // Before any thread: what the network and encoder threads free after a flood of connections
    // is reused by the others instead of staying resident in pools of their own.
    duvela::platform::useOneMemoryPool();
    duvela::StartUp start(argc, argv);
    return start.run();
}
