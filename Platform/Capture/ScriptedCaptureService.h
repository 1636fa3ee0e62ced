#pragma once
// Test double of the capture service: a scripted list of displays, streams whose start, stop and
// updates complete at once, fail, or wait until the test completes them (late or never), and
// frames that the test feeds in. Everything is recorded so tests can check what the capturer did.

#include "Platform/Capture/CaptureService.h"

#include <deque>
#include <mutex>
#include <vector>

namespace duvela::platform {

enum class ScriptedReply { succeed, fail, hold };

class ScriptedCaptureStream final : public CaptureStream {
  public:
    ScriptedCaptureStream(CaptureDisplay display, StreamConfiguration configuration,
                          std::weak_ptr<CaptureStreamOutput> delegate);

    std::expected<void, CaptureServiceError> addOutput(std::weak_ptr<CaptureStreamOutput> output,
                                                       CaptureQueuePost sampleQueue) override;
    std::expected<void, CaptureServiceError> removeOutput() override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;
    void updateContentFilter(const CaptureDisplay& display, CaptureCompletion completion) override;
    void updateConfiguration(const StreamConfiguration& configuration,
                             CaptureCompletion completion) override;
    StreamConfiguration configuration() const override;
    // Counted; a running stream with an output then delivers one complete frame of the configured
    // size, its whole area marked as changed.
    void requestFullFrame() override;

    // Script (set before the call happens).
    ScriptedReply startReply = ScriptedReply::succeed;
    ScriptedReply stopReply = ScriptedReply::succeed;
    ScriptedReply updateReply = ScriptedReply::succeed;
    bool failAddOutput = false;
    CaptureServiceError scriptedError{"scripted", 1, "scripted failure"};

    // Completions the script held back; the test calls them whenever it likes.
    CaptureCompletion takeHeldStart();
    CaptureCompletion takeHeldStop();
    CaptureCompletion takeHeldUpdate();

    // Feeds one sample to the output through its queue; false when there is no output.
    bool deliver(CaptureSample sample);
    void reportStop(const CaptureServiceError& error);

    // What happened.
    struct Record {
        int starts = 0;
        int stops = 0;
        int outputsAdded = 0;
        int outputsRemoved = 0;
        int filterUpdates = 0;
        int configurationUpdates = 0;
        int fullFrameRequests = 0;
        bool running = false;
    };
    Record record() const;
    CaptureDisplay display() const;

  private:
    void reply(ScriptedReply how, CaptureCompletion& completion, CaptureCompletion& held);
    mutable std::mutex mutex_;
    CaptureDisplay display_;
    StreamConfiguration configuration_;
    std::weak_ptr<CaptureStreamOutput> delegate_;
    std::weak_ptr<CaptureStreamOutput> output_;
    CaptureQueuePost post_;
    CaptureCompletion heldStart_;
    CaptureCompletion heldStop_;
    CaptureCompletion heldUpdate_;
    Record record_;
};

class ScriptedCaptureService final : public CaptureService {
  public:
    void shareableContent(ShareableContentCompletion completion) override;
    CaptureContentInfo contentInfo(const CaptureDisplay& display) override;
    std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> delegate) override;

    // Script.
    void setDisplays(std::vector<CaptureDisplay> displays);
    void setPointPixelScale(double scale);
    // Each query takes the next scripted answer; when none is left, it answers with the displays.
    // `nothing`: neither content nor an error; `noDisplays`: content listing no display.
    enum class ContentReply { displays, noDisplays, nothing, error, hold };
    // Answers every held query now (late answers).
    void answerHeld();
    void queueContentReplies(std::vector<ContentReply> replies);
    // Applied to every stream made from now on.
    std::function<void(ScriptedCaptureStream&)> configureStream;

    int contentQueries() const;
    std::vector<std::shared_ptr<ScriptedCaptureStream>> streams() const;
    std::shared_ptr<ScriptedCaptureStream> lastStream() const;

  private:
    mutable std::mutex mutex_;
    std::vector<CaptureDisplay> displays_;
    double scale_ = 2;
    std::deque<ContentReply> replies_;
    int queries_ = 0;
    std::vector<std::shared_ptr<ScriptedCaptureStream>> streams_;
    std::vector<ShareableContentCompletion> held_;
};

class ScriptedCapturePermission final : public CapturePermission {
  public:
    explicit ScriptedCapturePermission(bool granted) : granted(granted) {}
    bool preflight() override { return granted; }
    bool granted;
};

}  // namespace duvela::platform
