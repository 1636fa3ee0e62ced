#pragma once
// The screen-capture service as the display capturer sees it: the list of shareable displays, the
// content information of one display, and streams that deliver frames of that display on the
// capturer's queue. Completions may arrive on any thread, or never; the capturer bounds every wait.
// The X11 backend lives in LinuxCaptureService; ScriptedCaptureService is the test double.

#include "DuvelaBase/Geometry.h"
#include "Platform/Capture/PixelBuffer.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace duvela::platform {

struct CaptureServiceError {
    std::string domain;
    long long code = 0;
    std::string description;
};

// One display that can be captured, as the shareable content lists it (sizes in points; the
// source rectangle is where its pixels lie on the capture device).
struct CaptureDisplay {
    std::uint32_t displayID = 0;
    int width = 0;
    int height = 0;
    PointRect frame;
    PixelRect source;
    // How often the display shows a new picture; 0 when unknown. A stream never delivers frames
    // faster than this, whatever its minimum frame interval.
    double refreshRate = 0;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
};

struct CaptureContentInfo {
    PointRect contentRect;
    double pointPixelScale = 1;
};

struct StreamConfiguration {
    int width = 0;
    int height = 0;
    std::uint64_t minimumFrameIntervalNs = 0;  // 0: no minimum
    std::uint32_t pixelFormat = PixelFormat::yuv420Video;
    std::optional<std::string> colorSpaceName;
    bool showsCursor = true;
    int queueDepth = 8;
};

// What the frame-info attachments of a sample carry.
struct CaptureFrameInfo {
    std::optional<long long> status;
    std::optional<std::uint64_t> displayTicks;
    // Pixels of the frame that changed. Each element is a rectangle in dictionary form, or
    // something else (counted, not summed).
    std::optional<std::vector<std::optional<PixelRect>>> dirtyRects;
};

struct MediaTime {
    long long value = 0;
    int timescale = 0;
    std::uint32_t flags = 0;
    long long epoch = 0;
};

struct CaptureSample {
    std::optional<CaptureFrameInfo> info;  // absent: the sample has no attachment list
    PixelBufferRef image;
    MediaTime pts;
};

namespace FrameStatus {
inline constexpr long long complete = 0;
inline constexpr long long idle = 1;
inline constexpr long long blank = 2;
inline constexpr long long suspended = 3;
inline constexpr long long started = 4;
inline constexpr long long stopped = 5;
}  // namespace FrameStatus

class CaptureStream;

// Receives a stream's samples (on the queue given with the output) and its stop reports (on a
// thread of the service's choosing). The stream holds it weakly.
class CaptureStreamOutput {
  public:
    virtual ~CaptureStreamOutput() = default;
    virtual void streamDidOutputSample(CaptureStream& stream, const CaptureSample& sample) = 0;
    virtual void streamDidStop(CaptureStream& stream, const CaptureServiceError& error) = 0;
};

using CaptureCompletion = std::function<void(std::expected<void, CaptureServiceError>)>;
// Runs a block on the capturer's serial queue.
using CaptureQueuePost = std::function<void(std::function<void()>)>;

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    virtual std::expected<void, CaptureServiceError> addOutput(
        std::weak_ptr<CaptureStreamOutput> output, CaptureQueuePost sampleQueue) = 0;
    virtual std::expected<void, CaptureServiceError> removeOutput() = 0;
    virtual void startCapture(CaptureCompletion completion) = 0;
    virtual void stopCapture(CaptureCompletion completion) = 0;
    virtual void updateContentFilter(const CaptureDisplay& display,
                                     CaptureCompletion completion) = 0;
    virtual void updateConfiguration(const StreamConfiguration& configuration,
                                     CaptureCompletion completion) = 0;
    virtual StreamConfiguration configuration() const = 0;
    // The next frame is a complete grab of the whole area with the whole area marked as changed,
    // even when nothing was drawn since the last one: a viewer that joins a still screen gets its
    // picture. From any thread; a stream that is not running ignores it.
    virtual void requestFullFrame() = 0;
};

// The answer of a content query: content, or an error, or (as the platform may) neither.
using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent>, std::optional<CaptureServiceError>)>;

class CaptureService {
  public:
    virtual ~CaptureService() = default;
    virtual void shareableContent(ShareableContentCompletion completion) = 0;
    virtual CaptureContentInfo contentInfo(const CaptureDisplay& display) = 0;
    virtual std::shared_ptr<CaptureStream> makeStream(
        const CaptureDisplay& display, const StreamConfiguration& configuration,
        std::weak_ptr<CaptureStreamOutput> delegate) = 0;
};

// Screen-recording permission. X11 has no such gate, so the real one always grants; tests deny.
class CapturePermission {
  public:
    virtual ~CapturePermission() = default;
    virtual bool preflight() = 0;
};

class AlwaysGrantedCapturePermission final : public CapturePermission {
  public:
    bool preflight() override { return true; }
};

}  // namespace duvela::platform
