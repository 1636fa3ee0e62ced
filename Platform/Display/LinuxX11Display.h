// The display service on an X server through Xlib and RandR. A virtual display is made in one of
// two ways, chosen by what the server offers: on a spare disconnected output (the dummy driver's
// DUMMYn, a driver's VIRTUALn) with modes of the exact pixel sizes, which behaves like a second
// monitor; otherwise by growing the screen, stretching the main output's CRTC over it so the
// pointer can enter the new area, and defining RandR 1.5 monitors for the original area and for
// the new display. The identities, modes and placement of every virtual display live in a root
// window property, so that every running copy sees the others' displays; each display is tied to
// a small window of the copy that made it, whose id is the display id and which the server
// destroys with that copy's connection. One instance owns one connection (Platform/X11) and is
// used on one queue, the main one; its parts are the registry codec (LinuxX11Registry), the state
// reader (LinuxX11State), the commit (LinuxX11Commit) and the window list (LinuxX11WindowList).
// Where each display lies for the other backends is LinuxX11DisplayMap. A display of this copy's
// that another client ends (its window destroyed, its monitor deleted, the registry deleted, this
// connection killed) is reported removed. It also reports screen-parameter changes as a
// session-event source.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Display/DisplaySystem.h"
#include "Platform/Display/ObjectRuntime.h"
#include "Platform/Display/SessionEvents.h"
#include "Platform/Display/VirtualDisplayBackend.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class LinuxX11Display final : public DisplaySystem,
                              public VirtualDisplayBackend,
                              public SessionEvents,
                              public std::enable_shared_from_this<LinuxX11Display> {
  public:
    enum class OpenError {
        unreachable = 1,  // no X server answers at that name
        noRandR = 2,      // the server has no RandR 1.5
    };
    static std::string_view description(OpenError error);

    // `displayName` empty: $DISPLAY.
    static std::expected<std::shared_ptr<LinuxX11Display>, OpenError> open(
        const std::string& displayName);
    ~LinuxX11Display() override;

    LinuxX11Display(const LinuxX11Display&) = delete;
    LinuxX11Display& operator=(const LinuxX11Display&) = delete;

    const std::string& displayName() const;
    // From now on the server's events are read on `queue` (a thread of the display's own waits
    // for them), where the reconfiguration callbacks and observers run, as processEvents would.
    // Call it once, on the queue that uses the display; without it, processEvents reads them.
    void deliverEventsOn(std::shared_ptr<Queue> queue);
    // The virtual-display class registry whose display objects are made on this connection.
    std::shared_ptr<ObjectRuntime> runtime();

    std::optional<std::vector<DisplayID>> onlineDisplays() override;
    DisplayID mainDisplay() override;
    std::optional<DisplayFacts> facts(DisplayID display) override;
    std::optional<std::vector<DisplayModeFacts>> modes(DisplayID display) override;
    DisplayOutcome setMode(DisplayID display, const DisplayModeFacts& mode) override;
    std::expected<std::unique_ptr<DisplayConfiguration>, DisplayError> beginConfiguration()
        override;
    std::vector<WindowFacts> onScreenWindows() override;
    std::uint64_t addReconfigurationCallback(ReconfigurationCallback callback) override;
    void removeReconfigurationCallback(std::uint64_t token) override;
    void processEvents(double seconds) override;

    std::optional<DisplayID> createVirtualDisplay(const VirtualDisplayRequest& request) override;
    bool applyVirtualDisplaySettings(DisplayID display, bool hiDPI,
                                     const std::vector<VirtualDisplayModeRequest>& modes) override;
    void removeVirtualDisplay(DisplayID display) override;

    // A virtual display whose owner ended without removing it (killed, crashed).
    struct AbandonedDisplay {
        DisplayID id = 0;
        std::string name;  // as its owner registered it: any client's text
        friend bool operator==(const AbandonedDisplay&, const AbandonedDisplay&) = default;
    };
    // Removes what copies that ended left on the server - their registry entries, the outputs
    // they still drive, their monitors and modes, a screen grown for them - and tells which
    // displays went. Displays of running copies stay. Called at start, before anything is built.
    std::vector<AbandonedDisplay> clearAbandonedDisplays();

    // Of the session events only screenParametersChanged comes from here: the root window changed
    // size or the monitors changed. Observers run inside processEvents.
    std::uint64_t addObserver(SessionEvent event, std::function<void()> observer) override;
    void removeObserver(std::uint64_t token) override;

    struct Impl;

  private:
    explicit LinuxX11Display(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<ObjectRuntime> runtime_;
};

}  // namespace duvela::platform
