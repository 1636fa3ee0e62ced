/*
 * Posts mouse, wheel and key events to an X server through XTEST and answers questions about the
 * pointer, the front window and the displays. The pointer and the keyboard each have a connection
 * under its own mutex; a third is read by drain() on the queue, which refreshes the layout, notes
 * user key presses and calls the front observer. Text goes through typeText(), which plans each
 * character on a real key or a spare keycode, changes the keymap in batches and then taps the
 * keys. Borrowed keycodes are given back after idling or when Impl is destroyed.
 */
#include "Platform/Input/LinuxXInputService.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Display/LinuxX11DisplayMap.h"
#include "Platform/Display/LinuxX11Registry.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/X11/LinuxX11EventSource.h"

namespace duvela::platform {

namespace {

std::uint64_t steadyNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A client looks a key up in its copy of the keymap when it reads the event, which may be well
// after we posted it: a spare keycode keeps its character for a while after its last use before
// it is put back, and is given another character only once it has been idle that long.
constexpr std::uint64_t restoreAfterNs = 2'000'000'000;
// Time left between posted keys and the next change of the keymap.
constexpr std::uint64_t remapSettleNs = 30'000'000;
// At most this many notches per wheel event, so that a wild delta cannot flood the server.
constexpr int maxNotches = 60;

// Printable Latin-1 characters are their own keysyms; other characters use the Unicode range that
// starts at 0x01000000. So U+00E9 stays 0xE9, while U+3042 becomes 0x01003042.
KeySym keysymForCodePoint(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000 | c;
}

// NoSymbol means the key is not supported, and postKey() then sends nothing.
KeySym keysymForKey(std::uint16_t virtualKey) {
    switch (virtualKey) {
        case VirtualKey::returnKey:
            return XK_Return;
        case VirtualKey::tab:
            return XK_Tab;
        case VirtualKey::deleteBackward:
            return XK_BackSpace;
        case VirtualKey::escape:
            return XK_Escape;
        case VirtualKey::deleteForward:
            return XK_Delete;
        case VirtualKey::leftArrow:
            return XK_Left;
        case VirtualKey::rightArrow:
            return XK_Right;
        case VirtualKey::downArrow:
            return XK_Down;
        case VirtualKey::upArrow:
            return XK_Up;
        default:
            return NoSymbol;
    }
}

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired
// half becomes U+FFFD and the unit after it is read on its own, so broken input costs one
// character and not its neighbour.
std::u32string codePoints(std::u16string_view units) {
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(units[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// The buffer starts zeroed and its last byte is not offered to gethostname(), so a name cut short
// still ends in a zero. An empty result makes windowPID() skip its machine check.
std::string localHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

struct LinuxXInputService::Impl {
    Options options;
    std::shared_ptr<LinuxX11Connection> pointer;
    std::shared_ptr<LinuxX11Connection> keyboard;
    // Read only on `queue`: events, and the display map.
    std::shared_ptr<LinuxX11Connection> watch;
    std::optional<LinuxX11DisplayMap> map;
    std::shared_ptr<Queue> queue;
    std::unique_ptr<LinuxX11EventSource> events;
    // Stays -1 without RandR, which keeps handle() from matching event numbers against a
    // meaningless base.
    int rrEventBase = -1;
    Atom registryAtom = None;
    std::mutex pointerMutex;
    std::mutex keyboardMutex;
    bool xtest = false;
    // Written on the queue and read by callers on other threads, hence the lock of its own; a new
    // layout replaces the old one whole.
    Locked<InputLayout> layout;
    std::unique_ptr<LinuxAtSpiFocus> focus;
    std::string hostName = localHostName();

    Atom activeWindowAtom = None;
    Atom wmPidAtom = None;
    Atom wmNameAtom = None;
    Atom utf8Atom = None;

    // Under keyboardMutex.
    struct Scratch {
        KeyCode code = 0;
        KeySym sym = NoSymbol;
        std::uint64_t lastUseNs = 0;
    };
    // Filled once by findScratchCodes() and not resized afterwards; an entry's `sym` is what this
    // class has put on the keycode, or NoSymbol while it is free.
    std::vector<Scratch> scratch;
    // Symbols given to spare keycodes and not yet written to the server.
    std::vector<std::pair<KeyCode, KeySym>> remaps;
    // When keys were last posted, 0 before the first; settleBeforeRemap() measures from here.
    std::uint64_t lastKeysNs = 0;
    // Under pointerMutex: wheel movement not yet a whole notch.
    double wheelV = 0;
    double wheelH = 0;

    int xiOpcode = -1;
    // Device ids of the server's XTEST keyboards, through which our own posted keys arrive;
    // handle() uses them to tell those keys from the user's.
    std::set<int> xtestDevices;
    // 0 until a user key has been seen. Atomic because the queue writes it while
    // secondsSinceUserKeyDown() may read it from another thread.
    std::atomic<std::uint64_t> lastUserKeyNs{0};
    Locked<std::function<void()>> frontObserver;

    // The keymap belongs to the server and outlives this process, so characters left on spare
    // keycodes would stay there; the XSync makes sure the restoring requests have been handled.
    // `keyboard` is null when open() gave up before the connections were stored.
    ~Impl() {
        events.reset();
        if (keyboard) {
            std::lock_guard lock(keyboardMutex);
            restore([](const Scratch&) { return true; });
            XSync(keyboard->display(), False);
        }
    }

    // Every change of the keymap reaches every client of the server, and window managers and
    // toolkits reload their keymaps for each one: the spare keycodes are only noted here, and the
    // map is touched only when a character has no key of its own.
    void findScratchCodes() {
        Display* dpy = keyboard->display();
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(dpy, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                                          &perCode);
        if (!map) return;
        for (int code = minCode; code <= maxCode; ++code) {
            // The map is one flat array with `perCode` symbols per keycode. With minCode 8 and
            // perCode 7, the symbols of keycode 10 start at index 14. A keycode counts as spare
            // when all of its symbols are empty.
            const KeySym* syms = map + (code - minCode) * perCode;
            if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; }))
                scratch.push_back({static_cast<KeyCode>(code), NoSymbol, 0});
        }
        XFree(map);
    }

    // Calls `change(first, count)` for each run of consecutive keycodes among `codes` (sorted).
    template <typename Change>
    static void forEachRange(const std::vector<KeyCode>& codes, Change change) {
        // For codes {8, 9, 12} this calls change(0, 2) and then change(2, 1). The loop runs one
        // step past the end to close the last run; an empty list makes no call.
        std::size_t start = 0;
        for (std::size_t i = 1; i <= codes.size(); ++i) {
            if (i < codes.size() && codes[i] == codes[i - 1] + 1) continue;
            if (start < i) change(start, i - start);
            start = i;
        }
    }

    // Writes the symbols `scratchFor` gave the spare keycodes: one request per run of
    // consecutive keycodes.
    void applyRemaps() {
        if (remaps.empty()) return;
        // Sorting by keycode is what lets neighbours share a request. Each keycode has two entries
        // in `syms`, so the run that starts at codes[first] takes its symbols from index 2 *
        // first: codes 200, 201 and 204 give one request for two keycodes and a second one that
        // reads from index 4.
        std::sort(remaps.begin(), remaps.end());
        std::vector<KeyCode> codes;
        std::vector<KeySym> syms;
        for (const auto& [code, sym] : remaps) {
            codes.push_back(code);
            // The same on both levels: Shift cannot change it.
            syms.insert(syms.end(), {sym, sym});
        }
        forEachRange(codes, [&](std::size_t first, std::size_t count) {
            XChangeKeyboardMapping(keyboard->display(), codes[first], 2, syms.data() + 2 * first,
                                   static_cast<int>(count));
        });
        remaps.clear();
    }

    // Gives the spare keycodes that `which` picks among those holding a character their symbols
    // back (they had none), one request per run of consecutive keycodes.
    template <typename Which>
    void restore(Which which) {
        // Our record is cleared along with the request, so holds() and scratchFor() stop counting
        // on the character at once. Nothing is flushed here; that is left to a later XSync.
        // Callers run this while `remaps` is empty, since pending entries are not looked at.
        std::vector<KeyCode> codes;
        for (auto& s : scratch)
            if (s.sym != NoSymbol && which(s)) {
                codes.push_back(s.code);
                s.sym = NoSymbol;
            }
        std::sort(codes.begin(), codes.end());
        std::vector<KeySym> none(codes.size(), NoSymbol);
        forEachRange(codes, [&](std::size_t first, std::size_t count) {
            XChangeKeyboardMapping(keyboard->display(), codes[first], 1, none.data(),
                                   static_cast<int>(count));
        });
    }

    // A keycode that types `sym`: the spare one that has it already, or the least recently used
    // one not in `keep`, to be remapped by `applyRemaps` (`remapped` is then set).
    std::optional<KeyCode> scratchFor(KeySym sym, const std::set<KeyCode>& keep, bool& remapped) {
        const std::uint64_t now = steadyNs();
        // A hit also refreshes the time of use, which keeps the keycode from being picked for
        // another character or restored too soon. The character may still be waiting in `remaps`,
        // so the caller must run applyRemaps() before it taps the code.
        for (auto& s : scratch)
            if (s.sym == sym) {
                s.lastUseNs = now;
                return s.code;
            }
        Scratch* oldest = nullptr;
        for (auto& s : scratch)
            if (!keep.contains(s.code) && (!oldest || s.lastUseNs < oldest->lastUseNs)) oldest = &s;
        // None when there are no spare keycodes or `keep` holds them all.
        if (!oldest) return std::nullopt;
        auto& s = *oldest;
        // With a reuse time of 0.5 s and a last use 200 ms ago, this sleeps the remaining 300 ms,
        // after the XSync has pushed out the keys that still rely on the old character.
        // keyboardMutex is held meanwhile, so other keyboard calls wait as well. A keycode without
        // a character needs no wait.
        const auto horizon = static_cast<std::uint64_t>(options.keycodeReuseSeconds * 1e9);
        if (s.sym != NoSymbol && now - s.lastUseNs < horizon) {
            XSync(keyboard->display(), False);
            std::this_thread::sleep_for(std::chrono::nanoseconds(horizon - (now - s.lastUseNs)));
        }
        // A keycode keeps at most one pending entry, so a symbol superseded before it was written
        // cannot reach the server or break up a run in applyRemaps().
        std::erase_if(remaps, [&](const auto& r) { return r.first == s.code; });
        remaps.emplace_back(s.code, sym);
        s.sym = sym;
        s.lastUseNs = steadyNs();
        remapped = true;
        return s.code;
    }

    // Keeps realKey() from taking a borrowed keycode for one of the keymap's own: its character
    // can be taken away by the next remap.
    bool isScratch(KeyCode code) const {
        return std::any_of(scratch.begin(), scratch.end(),
                           [&](const Scratch& s) { return s.code == code; });
    }

    // A key of the keymap as it stands that types `sym` in the current group with the locks as
    // they are, pressed alone or with Shift.
    struct RealKey {
        KeyCode code = 0;
        bool shift = false;
    };
    std::optional<RealKey> realKey(KeySym sym) {
        Display* dpy = keyboard->display();
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        // Code 0 means that no key carries the symbol.
        if (code == 0 || isScratch(code)) return std::nullopt;
        XkbStateRec state{};
        if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        // Locks are part of the lookup: on a usual layout with Caps Lock on, 'a' fails unshifted,
        // which gives 'A', and is found with Shift. A character that needs another modifier, such
        // as AltGr, matches neither way and goes to a spare keycode.
        for (const bool shift : {false, true}) {
            const unsigned int mods = (shift ? ShiftMask : 0) | state.locked_mods;
            unsigned int consumed = 0;
            KeySym produced = NoSymbol;
            if (XkbLookupKeySym(dpy, code, XkbBuildCoreState(mods, state.group), &consumed,
                                &produced) &&
                produced == sym) {
                // tapRealKey() presses Shift through this keycode, so without one the shifted key
                // cannot be used.
                if (shift && XKeysymToKeycode(dpy, XK_Shift_L) == 0) return std::nullopt;
                return RealKey{code, shift};
            }
        }
        return std::nullopt;
    }

    // Shift goes down before the key and up after it, all on one connection, which keeps the
    // order. The caller has to XSync.
    void tapRealKey(const RealKey& key) {
        Display* dpy = keyboard->display();
        const KeyCode shift = key.shift ? XKeysymToKeycode(dpy, XK_Shift_L) : 0;
        if (shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
        tapKey(key.code);
        if (shift) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    }

    // Types a text: each character on its own key when the keymap has one, else on a spare
    // keycode. The spare keycodes a run of characters needs are remapped together before any of
    // its keys go out: a client that refreshes its keymap only when it looks a key up loses map
    // changes that arrive during that refresh, so changes come in batches, each after the keys
    // of the one before have had time to be looked up.
    void typeText(const std::u32string& text) {
        Display* dpy = keyboard->display();
        struct Planned {
            std::optional<RealKey> real;
            KeySym sym = NoSymbol;
            KeyCode code = 0;
        };
        std::vector<Planned> plan;
        // Real keys are looked up for the whole text before anything is remapped, so the plan
        // rests on the keymap and lock state as they are now.
        for (char32_t c : text) {
            const KeySym sym = keysymForCodePoint(c);
            plan.push_back({realKey(sym), sym, 0});
        }
        std::size_t start = 0;
        while (start < plan.size()) {
            // One batch: as many characters as the spare keycodes can hold at once.
            std::set<KeyCode> batch;
            // Distinct characters in the batch: a repeated character shares one keycode and takes
            // no extra room.
            std::set<KeySym> syms;
            std::size_t end = start;
            bool remapped = false;
            for (; end < plan.size(); ++end) {
                auto& p = plan[end];
                if (p.real) continue;
                // With two spare keycodes and a text of three different characters that have no
                // key, the first batch takes two. The third starts the next batch, where
                // scratchFor() takes the least recently used keycode and waits until it may be
                // reused.
                if (!syms.contains(p.sym) && syms.size() >= scratch.size()) break;
                // Asked once per batch, and just when a keycode is about to change: after the
                // first remap `remapped` is set, and a character already in place needs no wait.
                if (!remapped && !syms.contains(p.sym) && !holds(p.sym)) settleBeforeRemap();
                const auto code = scratchFor(p.sym, batch, remapped);
                if (!code) break;
                p.code = *code;
                // Passed as `keep`, so that a later character cannot take over a keycode whose key
                // in this batch has not gone out yet.
                batch.insert(*code);
                syms.insert(p.sym);
            }
            // This also guarantees progress: with no spare keycodes at all, the batch would stay
            // empty and the outer loop would not end.
            if (end == start) end = start + 1;  // a character no keycode can take is skipped
            // The server must have the new symbols before the first key that depends on them is
            // posted.
            if (remapped) {
                applyRemaps();
                XSync(dpy, False);
            }
            for (std::size_t i = start; i < end; ++i) {
                // A character that got neither a real key nor a keycode still has code 0 and sends
                // nothing.
                if (plan[i].real)
                    tapRealKey(*plan[i].real);
                else if (plan[i].code)
                    tapKey(plan[i].code);
            }
            XSync(dpy, False);
            lastKeysNs = steadyNs();
            start = end;
        }
    }

    bool holds(KeySym sym) const {
        return std::any_of(scratch.begin(), scratch.end(),
                           [&](const Scratch& s) { return s.sym == sym; });
    }

    // Before the first remap of a batch: the keys posted just before have had time to be looked
    // up.
    void settleBeforeRemap() {
        // If the last keys went out 12 ms ago, this sleeps the other 18 ms of the 30. Before the
        // first keys there is nothing to wait for.
        const std::uint64_t now = steadyNs();
        if (lastKeysNs != 0 && now - lastKeysNs < remapSettleNs)
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(remapSettleNs - (now - lastKeysNs)));
    }

    // Run by postText() before it types, with no timer behind it: after the last text the
    // characters stay on their keycodes until the next text or the destructor.
    void restoreIdleScratch() {
        const std::uint64_t now = steadyNs();
        restore([&](const Scratch& s) { return now - s.lastUseNs > restoreAfterNs; });
    }

    // The last argument of XTestFakeKeyEvent is a delay in milliseconds; CurrentTime is 0, so
    // there is none. Nothing is flushed here: the caller has to XSync.
    void tapKey(KeyCode code) {
        Display* dpy = keyboard->display();
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    }

    // Under keyboardMutex.
    std::optional<Window> activeWindow() {
        Display* dpy = keyboard->display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, keyboard->root(), activeWindowAtom, 0, 1, False, XA_WINDOW,
                               &type, &format, &count, &after, &data) != Success)
            return std::nullopt;
        std::optional<Window> window;
        if (data && type == XA_WINDOW && format == 32 && count == 1) {
            // Xlib returns format 32 data as an array of longs, even where a long has 64 bits, so
            // it must not be read as a 32-bit integer. The value None means that no window is
            // active.
            const Window w = *reinterpret_cast<unsigned long*>(data);
            if (w != None) window = w;
        }
        if (data) XFree(data);
        return window;
    }

    std::optional<std::string> textProperty(Window window, Atom property, Atom wantedType) {
        Display* dpy = keyboard->display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in units of four bytes, so at most 4096 bytes are read and a
        // longer text is cut there.
        if (XGetWindowProperty(dpy, window, property, 0, 1024, False, wantedType, &type, &format,
                               &count, &after, &data) != Success)
            return std::nullopt;
        std::optional<std::string> text;
        if (data && type == wantedType && format == 8)
            text = std::string(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return text;
    }

    // The process of a window, when it runs on this machine.
    std::optional<std::int32_t> windowPID(Window window) {
        Display* dpy = keyboard->display();
        // A process id from another machine would name an unrelated process here. A window that
        // does not state its machine is taken as local.
        if (auto machine = textProperty(window, XA_WM_CLIENT_MACHINE, XA_STRING);
            machine && !hostName.empty() && *machine != hostName)
            return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, window, wmPidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) != Success)
            return std::nullopt;
        std::optional<std::int32_t> pid;
        if (data && type == XA_CARDINAL && format == 32 && count == 1) {
            const auto value = *reinterpret_cast<unsigned long*>(data);
            // Zero names no process, and a larger value would not fit the signed 32-bit id.
            if (value > 0 && value <= 0x7FFFFFFF) pid = static_cast<std::int32_t>(value);
        }
        if (data) XFree(data);
        return pid;
    }

    std::optional<std::int32_t> frontPID() {
        const auto window = activeWindow();
        if (!window) return std::nullopt;
        return windowPID(*window);
    }

    // Whether keys may go to `toProcess` now.
    bool frontIs(std::optional<std::int32_t> toProcess) {
        // No target means any window will do. When a target is given and the front process cannot
        // be found, the comparison is false and no keys are sent.
        return !toProcess || frontPID() == toProcess;
    }

    // The displays as the display layer places them.
    void refreshLayout() {
        if (!map) return;
        auto places = map->places();
        // When the places cannot be read, the last known layout stays in use.
        if (!places) return;
        InputLayout fresh;
        for (const auto& p : *places)
            fresh.displays.push_back({p.id, p.points, p.pixels,
                                      DisplaySize{static_cast<double>(p.pixels.width),
                                                  static_cast<double>(p.pixels.height)}});
        layout.set(std::move(fresh));
    }

    // On `queue`: what the watch connection has read.
    void drain() {
        Display* dpy = watch->display();
        bool relayout = false;
        // Reads until nothing is left, because Xlib may already hold events in its own memory that
        // the socket would not announce again. A display change tends to bring several events;
        // they set one flag, and the layout is read once at the end.
        while (!watch->lost() && XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            handle(event, relayout);
        }
        if (relayout) refreshLayout();
    }

    void handle(XEvent& event, bool& relayout) {
        Display* dpy = watch->display();
        if (event.type == PropertyNotify) {
            // The atom was interned on the keyboard connection, but atoms belong to the server and
            // so compare equal here.
            if (event.xproperty.atom == activeWindowAtom) {
                // The observer runs inside drain(), so a slow one holds up the layout and user key
                // events that are still waiting.
                auto observer = frontObserver.get();
                if (observer) observer();
            } else if (event.xproperty.atom == registryAtom) {
                relayout = true;
            }
            return;
        }
        if (event.type == ConfigureNotify) {
            relayout = true;
            return;
        }
        if (rrEventBase >= 0 && (event.type == rrEventBase + RRScreenChangeNotify ||
                                 event.type == rrEventBase + RRNotify)) {
            // Xlib keeps its own copy of the screen's size, which is updated just when it is
            // handed these events.
            XRRUpdateConfiguration(&event);
            relayout = true;
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != xiOpcode) return;
        // The event's data is fetched separately and must be released with XFreeEventData().
        if (!XGetEventData(dpy, &event.xcookie)) return;
        if (event.xcookie.evtype == XI_RawKeyPress) {
            const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
            // Events are selected on the master devices, so `deviceid` would name the master;
            // `sourceid` tells which keyboard the key really came from.
            if (!xtestDevices.contains(raw->sourceid)) lastUserKeyNs = steadyNs();
        }
        XFreeEventData(dpy, &event.xcookie);
    }

    // Before the events flow: what the watch connection listens to.
    void selectEvents() {
        Display* dpy = watch->display();
        int event = 0, error = 0;
        if (XQueryExtension(dpy, "XInputExtension", &xiOpcode, &event, &error)) {
            int major = 2, minor = 0;
            if (XIQueryVersion(dpy, &major, &minor) == Success) {
                int count = 0;
                XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
                for (int i = 0; i < count; ++i) {
                    const std::string_view name = devices[i].name ? devices[i].name : "";
                    // These are the slave keyboards behind XTestFakeKeyEvent; without this set,
                    // our own typing would count as the user's.
                    if (devices[i].use == XISlaveKeyboard && name.find("XTEST") != name.npos)
                        xtestDevices.insert(devices[i].deviceid);
                }
                if (devices) XIFreeDeviceInfo(devices);
                unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
                XISetMask(bits, XI_RawKeyPress);
                XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
                // Raw events go to root windows, whichever window has the focus. Without XInput 2
                // this is not selected and secondsSinceUserKeyDown() keeps answering none.
                XISelectEvents(dpy, watch->root(), &mask, 1);
            } else {
                xiOpcode = -1;
            }
        }
        int rrErrorBase = 0;
        if (XRRQueryExtension(dpy, &rrEventBase, &rrErrorBase))
            XRRSelectInput(
                dpy, watch->root(),
                RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        else
            rrEventBase = -1;
        registryAtom = XInternAtom(dpy, x11::registryProperty, False);
        // Property changes on the root window report the active window and the display layer's
        // registry; structure changes report a new size of the root, even without RandR.
        XSelectInput(dpy, watch->root(), PropertyChangeMask | StructureNotifyMask);
        XSync(dpy, False);
    }
};

std::expected<std::shared_ptr<LinuxXInputService>, std::string> LinuxXInputService::open(
    Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    const std::string shownName = options.displayName.empty() ? "$DISPLAY" : options.displayName;
    // Separate connections let the pointer move while typeText() sleeps under keyboardMutex, and
    // leave the events to the queue alone.
    auto pointer = LinuxX11Connection::open(options.displayName);
    auto keyboard = LinuxX11Connection::open(options.displayName);
    auto watch = LinuxX11Connection::open(options.displayName);
    if (!pointer || !keyboard || !watch)
        return std::unexpected("X サーバーに接続できない（" + shownName + "）");
    impl->pointer = *pointer;
    impl->keyboard = *keyboard;
    impl->watch = *watch;
    int event = 0, error = 0, major = 0, minor = 0;
    impl->xtest = XTestQueryExtension(impl->pointer->display(), &event, &error, &major, &minor);
    Display* dpy = impl->keyboard->display();
    impl->activeWindowAtom = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    impl->wmPidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    impl->wmNameAtom = XInternAtom(dpy, "_NET_WM_NAME", False);
    impl->utf8Atom = XInternAtom(dpy, "UTF8_STRING", False);
    impl->findScratchCodes();
    impl->focus = std::make_unique<LinuxAtSpiFocus>(options.accessibility);
    impl->map = LinuxX11DisplayMap::on(impl->watch);
    // Events are selected before the first layout is read, so a display change in between is still
    // reported and leads to a refresh.
    impl->selectEvents();
    impl->refreshLayout();
    impl->queue = options.queue ? options.queue : AsioSerialQueue::create("duvela.input.x11");
    std::shared_ptr<Impl> shared = std::move(impl);
    // Impl owns the event source and the source owns this callback, so a strong pointer here would
    // be a cycle that keeps Impl alive for good. The locked pointer keeps Impl in place for the
    // length of one drain().
    shared->events = std::make_unique<LinuxX11EventSource>(shared->watch, shared->queue,
                                                           [weak = std::weak_ptr<Impl>(shared)] {
                                                               if (auto self = weak.lock())
                                                                   self->drain();
                                                           });
    return std::shared_ptr<LinuxXInputService>(new LinuxXInputService(std::move(shared)));
}

LinuxXInputService::LinuxXInputService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinuxXInputService::~LinuxXInputService() = default;

InputLayout LinuxXInputService::layout() const {
    return impl_->layout.get();
}

bool LinuxXInputService::postingPermitted() {
    return impl_->xtest && !impl_->options.denyPosting && !impl_->pointer->lost();
}

void LinuxXInputService::postMouse(const MouseEvent& event) {
    if (!postingPermitted()) return;
    const auto pixels =
        impl_->layout.read([&](const InputLayout& l) { return l.toPixels(event.point); });
    // A point that the layout cannot turn into pixels posts nothing, not even the button, so a
    // release there is dropped too.
    if (!pixels) return;
    std::lock_guard lock(impl_->pointerMutex);
    Display* dpy = impl_->pointer->display();
    // The pointer moves first, so that a button acts at the event's own point and not where the
    // pointer was.
    XTestFakeMotionEvent(dpy, impl_->pointer->screen(), static_cast<int>(pixels->first),
                         static_cast<int>(pixels->second), CurrentTime);
    switch (event.type) {
        case MouseEventType::leftMouseDown:
            XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
            break;
        case MouseEventType::leftMouseUp:
            XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
            break;
        case MouseEventType::rightMouseDown:
            XTestFakeButtonEvent(dpy, 3, True, CurrentTime);
            break;
        case MouseEventType::rightMouseUp:
            XTestFakeButtonEvent(dpy, 3, False, CurrentTime);
            break;
        case MouseEventType::mouseMoved:
        // A drag is plain motion here: the button is still down from the earlier leftMouseDown.
        case MouseEventType::leftMouseDragged:
            break;
    }
    XSync(dpy, False);
}

void LinuxXInputService::postWheel(const WheelEvent& event) {
    if (!postingPermitted()) return;
    // A zero or negative setting would divide by zero or turn the wheel round, so 40 is used
    // instead.
    const double perNotch =
        impl_->options.wheelPointsPerNotch > 0 ? impl_->options.wheelPointsPerNotch : 40;
    std::lock_guard lock(impl_->pointerMutex);
    Display* dpy = impl_->pointer->display();
    // At 40 points per notch, a delta of 100 makes 2.5: two clicks go out and 0.5 is carried, so a
    // following 20 gives one more. Truncation goes toward zero, so both directions carry alike.
    // What exceeds maxNotches is dropped, not carried: 4000 makes 100 notches, of which 60 are
    // posted.
    auto notches = [&](double& carried, std::int32_t delta) {
        carried += static_cast<double>(delta) / perNotch;
        const double whole = std::trunc(carried);
        carried -= whole;
        return static_cast<int>(std::clamp(whole, -double(maxNotches), double(maxNotches)));
    };
    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
    auto click = [&](unsigned int positive, unsigned int negative, int n) {
        const unsigned int button = n > 0 ? positive : negative;
        for (int i = 0; i < std::abs(n); ++i) {
            XTestFakeButtonEvent(dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
    };
    click(4, 5, notches(impl_->wheelV, event.vertical));
    click(6, 7, notches(impl_->wheelH, event.horizontal));
    XSync(dpy, False);
}

void LinuxXInputService::postKey(std::uint16_t virtualKey, std::optional<std::int32_t> toProcess) {
    if (!postingPermitted()) return;
    const KeySym sym = keysymForKey(virtualKey);
    if (sym == NoSymbol) return;
    std::lock_guard lock(impl_->keyboardMutex);
    // Checked under the lock, since it reads properties over the keyboard connection.
    if (!impl_->frontIs(toProcess)) return;
    Display* dpy = impl_->keyboard->display();
    if (const auto key = impl_->realKey(sym)) {
        impl_->tapRealKey(*key);
    } else {
        bool remapped = false;
        if (!impl_->holds(sym)) impl_->settleBeforeRemap();
        // There is one key and no batch, so no keycode has to be kept from reuse.
        const auto code = impl_->scratchFor(sym, {}, remapped);
        if (remapped) {
            impl_->applyRemaps();
            XSync(dpy, False);
        }
        if (code) impl_->tapKey(*code);
    }
    XSync(dpy, False);
    impl_->lastKeysNs = steadyNs();
}

void LinuxXInputService::postText(std::u16string_view units,
                                  std::optional<std::int32_t> toProcess) {
    if (!postingPermitted()) return;
    std::lock_guard lock(impl_->keyboardMutex);
    if (!impl_->frontIs(toProcess)) return;
    // Must come before typeText(), which records uses and new remaps of its own.
    impl_->restoreIdleScratch();
    impl_->typeText(codePoints(units));
}

std::optional<DisplayPoint> LinuxXInputService::cursorLocation() {
    int rootX = 0, rootY = 0;
    {
        std::lock_guard lock(impl_->pointerMutex);
        Window root = 0, child = 0;
        int winX = 0, winY = 0;
        unsigned int mask = 0;
        if (impl_->pointer->lost() ||
            !XQueryPointer(impl_->pointer->display(), impl_->pointer->root(), &root, &child, &rootX,
                           &rootY, &winX, &winY, &mask))
            return std::nullopt;
    }
    return impl_->layout.read([&](const InputLayout& l) { return l.toPoints(rootX, rootY); });
}

bool LinuxXInputService::leftButtonDown() {
    std::lock_guard lock(impl_->pointerMutex);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (impl_->pointer->lost() ||
        !XQueryPointer(impl_->pointer->display(), impl_->pointer->root(), &root, &child, &rootX,
                       &rootY, &winX, &winY, &mask))
        return false;
    // This is the server's view, so a button pressed through postMouse() counts like a physical
    // one.
    return (mask & Button1Mask) != 0;
}

bool LinuxXInputService::modifiersHeld() {
    std::lock_guard lock(impl_->keyboardMutex);
    Display* dpy = impl_->keyboard->display();
    XkbStateRec state{};
    if (impl_->keyboard->lost() || XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return false;
    // Held, not locked: Caps Lock and Num Lock never count.
    const unsigned int numLock = XkbKeysymToModifiers(dpy, XK_Num_Lock);
    // `base_mods` holds the keys physically down. Shift gives 0x01 and counts, while the Caps Lock
    // key itself gives 0x02, which LockMask removes.
    return (state.base_mods & ~(LockMask | numLock) & 0xFF) != 0;
}

std::optional<double> LinuxXInputService::secondsSinceUserKeyDown() {
    const std::uint64_t last = impl_->lastUserKeyNs.load();
    if (last == 0) return std::nullopt;
    const std::uint64_t now = steadyNs();
    // The difference is unsigned, so a time that is not later must give 0 and not wrap to a huge
    // value.
    return now > last ? static_cast<double>(now - last) / 1e9 : 0.0;
}

InputDisplay LinuxXInputService::display(DisplayID display) {
    return impl_->layout.read([&](const InputLayout& l) {
        const auto* d = l.display(display);
        // An unknown display gives an empty InputDisplay, not an error.
        if (!d) return InputDisplay{};
        return InputDisplay{d->points, d->modePixelSize};
    });
}

bool LinuxXInputService::pointOnAnyDisplay(DisplayPoint point) {
    return impl_->layout.read([&](const InputLayout& l) { return l.displayAt(point) != nullptr; });
}

std::int32_t LinuxXInputService::ownProcessID() {
    return static_cast<std::int32_t>(getpid());
}

std::optional<FrontApplication> LinuxXInputService::frontApplication() {
    std::lock_guard lock(impl_->keyboardMutex);
    if (impl_->keyboard->lost()) return std::nullopt;
    const auto window = impl_->activeWindow();
    if (!window) return std::nullopt;
    Display* dpy = impl_->keyboard->display();
    FrontApplication app;
    // The window belongs to another client and can close at any moment; the trap turns the
    // resulting errors into a value, checked once after the last read.
    LinuxX11Connection::ErrorTrap trap(*impl_->keyboard);
    app.pid = impl_->windowPID(*window);
    XClassHint hint{};
    if (XGetClassHint(dpy, *window, &hint)) {
        // The text is copied before Xlib's strings are freed; both must be freed, even though one
        // goes unused.
        if (hint.res_class) app.appID = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    app.name = impl_->textProperty(*window, impl_->wmNameAtom, impl_->utf8Atom);
    // Older programs set just the plain WM_NAME, so it serves when there is no UTF-8 title.
    if (!app.name) app.name = impl_->textProperty(*window, XA_WM_NAME, XA_STRING);
    // The window went away while we read it: there is no front application to speak of.
    if (trap.finish() != 0) return std::nullopt;
    if (app.pid) {
        std::error_code ec;
        const auto exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(*app.pid) + "/exe", ec);
        // The link cannot be read for processes of other users or ones that have ended; the path
        // then stays unset and the rest of the answer still holds.
        if (!ec) app.executablePath = exe.string();
    }
    return app;
}

FocusedField LinuxXInputService::focusedField(std::int32_t pid) {
    // Takes neither mutex, so a slow accessibility bus does not hold up typing or the pointer.
    return impl_->focus->focusedField(pid);
}

bool LinuxXInputService::keyboardGrabbedElsewhere() {
    std::lock_guard lock(impl_->keyboardMutex);
    if (impl_->keyboard->lost()) return false;
    Display* dpy = impl_->keyboard->display();
    // The server has no query for this, so a grab is tried and given up at once if it succeeds.
    // The XSync makes sure the release is done before we answer.
    const int status = XGrabKeyboard(dpy, impl_->keyboard->root(), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(dpy, CurrentTime);
        XSync(dpy, False);
        return false;
    }
    // Frozen also means that another client holds a grab. Other refusals, such as a window that is
    // not viewable, say nothing about one.
    return status == AlreadyGrabbed || status == GrabFrozen;
}

// Replaces the observer set before; an empty function turns the notices off.
void LinuxXInputService::setFrontApplicationObserver(std::function<void()> observer) {
    impl_->frontObserver.set(std::move(observer));
}

}  // namespace duvela::platform
