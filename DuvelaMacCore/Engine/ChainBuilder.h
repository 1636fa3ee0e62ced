// The chain of one phone, made step by step: the virtual display and its mode, its place among
// the machine's displays, the capture of it, the encoder, the sender pipeline and the geometry
// follower. Every step that comes back from a wait asks the host whether the build is still
// wanted, and a build given up takes apart what it made, capture first, then the display. The
// builder also moves a chain's display to the chosen side later on (with the phone's pointer held
// meanwhile, a check 0.4 s after and one retry 2 s after a refused move) and logs the phone's
// screen as the screen list describes it when that changes.
//
// Main queue only. The host owns the builder and is held weakly: a step that comes back after it
// went does nothing, and a build keeps it alive while the display or the capture is being started.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "DuvelaBase/Geometry.h"
#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Capture/CaptureError.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "DuvelaMacCore/Display/GeometryFollower.h"
#include "DuvelaMacCore/Display/ModePlanner.h"
#include "DuvelaMacCore/Display/VirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"
#include "DuvelaMacCore/Engine/ContinuousWaits.h"
#include "DuvelaMacCore/Engine/EngineError.h"
#include "DuvelaMacCore/Engine/EngineFailure.h"
#include "DuvelaMacCore/Engine/EngineOptions.h"
#include "DuvelaMacCore/Engine/GPUWarmer.h"
#include "DuvelaMacCore/Engine/RefreshNote.h"
#include "DuvelaMacCore/Transport/EncoderError.h"
#include "DuvelaMacCore/Transport/FrameSink.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "Platform/Capture/CaptureService.h"
#include "Platform/Codec/CompressionSession.h"
#include "Platform/Display/DisplaySystem.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

// What a chain build ends with when it fails: the engine's own error, or that of the virtual
// display, the capture or the encoder, each with its own description.
struct ChainBuildError {
    std::variant<EngineError, VirtualDisplayError, CaptureFailure, EncoderError> cause;

    std::string description() const;
    // Whether a build above 60 Hz may be tried again at 60 Hz.
    bool isDisplayModeError() const;
    // `providerUnavailableNow`: a fresh virtual-display provider reports itself unavailable.
    EngineFailure failure(bool providerUnavailableNow) const;
};

// One built display chain. Releasing it releases its parts; stopping them is the teardown's.
struct DisplayChain {
    std::shared_ptr<VirtualDisplaySession> session;
    std::shared_ptr<DisplayCapturer> capturer;
    std::shared_ptr<SenderPipeline> pipeline;
    std::shared_ptr<GeometryFollower> follower;
    bool captureFailed = false;
    std::optional<RefreshNote> refreshNote;
    std::optional<double> actualHz;

    // The virtual display's id, 0 while the session holds none.
    std::uint32_t displayID() const;
};

// One screen of the desktop as the screen list describes it, y growing upwards.
struct ScreenDescription {
    std::uint32_t displayID = 0;
    std::string name;
    PointRect frame;
    PointRect visibleFrame;
};

class ChainBuilder {
  public:
    // Where the chain's video goes: the frames' sink and, read from the sender's queues, the
    // phone's session.
    struct Sink {
        std::shared_ptr<FrameSink> frames;
        std::function<std::uint32_t()> sessionID;
    };

    // What the builder reads from the engine and sets off in it.
    class Host {
      public:
        virtual ~Host() = default;
        // Whether the build of `generation` is still wanted.
        virtual bool current(std::int64_t generation) const = 0;
        // Where a finished chain sends its video; none once the stream server is gone.
        virtual std::optional<Sink> sink() const = 0;
        // The side the user chose for the phone's display, none to leave it where it appears.
        virtual std::optional<PhonePlacement> placement() const = 0;
        // Whether the chain in use shows `displayID`.
        virtual bool showing(std::uint32_t displayID) const = 0;
        // Holds the phone's pointer while displays move; `held` may run on any queue.
        virtual void holdPointer(std::string reason, double timeoutSeconds,
                                 std::function<void()> held) = 0;
        virtual void releasePointer() = 0;
        // The displays settled after a move: `side` is where the machine's displays lie.
        virtual void placementSettled(std::optional<MacSide> side) = 0;
        // The capture of a built chain stopped with an error.
        virtual void captureStopped(const std::shared_ptr<DisplayCapturer>& capturer,
                                    std::int64_t code) = 0;
    };

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::DisplaySystem> displays;
        std::function<std::shared_ptr<VirtualDisplayProvider>()> makeProvider;
        std::shared_ptr<platform::CaptureService> capture;
        std::shared_ptr<platform::CapturePermission> capturePermission;
        std::shared_ptr<platform::Queue> captureQueue;
        std::shared_ptr<platform::Queue> globalQueue;
        platform::SessionFactory encoderSessions;
        std::shared_ptr<platform::Queue> senderWorkQueue;
        std::shared_ptr<platform::Queue> senderExtrasQueue;
        std::function<std::vector<ScreenDescription>()> screens;
        bool screensHaveSeparateSpaces = false;
    };

    // What the builder shares with the engine and the other queues: the pipeline in use (the
    // capture hands it the frames), the bit rate and output rate later encoders are made with,
    // and the warmer every frame keeps busy.
    struct Shared {
        std::shared_ptr<Locked<std::shared_ptr<SenderPipeline>>> pipeline;
        std::shared_ptr<Locked<std::int64_t>> bitrate;
        std::shared_ptr<Locked<std::int64_t>> outputFps;
        std::shared_ptr<GPUWarmer> warmer;
    };

    // What a build asks for.
    struct Request {
        std::int64_t generation = 0;
        std::optional<RefreshNote> note;
        double hz = 60;
    };

    // A finished build: the chain, with what the engine publishes of it.
    struct Built {
        std::shared_ptr<DisplayChain> chain;
        std::uint32_t displayID = 0;
        double requestedHz = 60;
        // The display's refresh rate as read after it came up, else the requested one.
        double effectiveHz = 60;
        std::int64_t width = 0;
        std::int64_t height = 0;
    };
    using Done = std::function<void(std::expected<Built, ChainBuildError>)>;

    ChainBuilder(EngineOptions options, std::shared_ptr<RunLogger> logger, Services services,
                 Shared shared, std::shared_ptr<ContinuousWaits> waits, std::weak_ptr<Host> host);
    ChainBuilder(const ChainBuilder&) = delete;
    ChainBuilder& operator=(const ChainBuilder&) = delete;

    // Builds a chain; `done` runs on the main queue, never after the host went.
    void build(Request request, Done done);

    // Moves `displayID` to the chosen side. `isCurrent` says whether the move is still wanted;
    // without it, only the display of the chain in use is moved.
    void applyPlacement(std::uint32_t displayID, std::function<bool()> isCurrent,
                        std::function<void()> done);
    // The side of `displayID` on which the machine's displays lie.
    std::optional<MacSide> detectMacSide(std::uint32_t displayID) const;
    // Logs the screen of `displayID` when what the screen list says of it changed.
    void logScreenInfo(std::uint32_t displayID);

  private:
    struct Build;
    void log(std::string_view event, LogFields fields = {}) const;
    void waitForMode(std::shared_ptr<Build> build, std::uint64_t startNs, int polls);
    void placeThenCapture(std::shared_ptr<Build> build);
    void startCapture(std::shared_ptr<Build> build);
    void finish(std::shared_ptr<Build> build);
    void abandonCapture(std::shared_ptr<Build> build, ChainBuildError error);
    void abandonDisplay(std::shared_ptr<Build> build, ChainBuildError error);
    std::optional<std::pair<PhonePlacement, std::int32_t>> placeNow(
        Host& host, std::uint32_t displayID, const std::function<bool()>& isCurrent);
    void retryPlacement(std::uint32_t displayID, PhonePlacement side);
    void checkPlacementAfter(std::uint32_t displayID);
    JSONValue displayBoundsFields(std::uint32_t displayID) const;

    const EngineOptions options_;
    const std::shared_ptr<RunLogger> logger_;
    const Services services_;
    const Shared shared_;
    const std::shared_ptr<ContinuousWaits> waits_;
    const std::weak_ptr<Host> host_;
    bool placementRetried_ = false;
    std::optional<LogFields> lastScreenInfo_;
};

}  // namespace duvela
