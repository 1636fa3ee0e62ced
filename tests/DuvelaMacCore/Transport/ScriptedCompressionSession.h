// A compression session that the test drives: it records what the encoder sets, submits and
// asks, answers with the statuses the test chose, and hands out outputs only when the test says
// so, on the test's own thread. Its state outlives the session (the encoder owns the session).
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Codec/CompressionSession.h"

namespace duvela::testing {

// Turns an encoder's calls on its session into entries in a shared State and gives back the values
// stored there. State::factory creates the sessions; encodeFrame puts each accepted frame with its
// output handler in a queue, and answer later takes the oldest one out and runs its handler. A
// frame therefore stays in flight until it is answered, even past completeFrames or invalidate.
// The State is shared by the sessions its factory makes, so its counts and flags cover them
// together.
class ScriptedCompressionSession final : public platform::CompressionSession {
  public:
    struct Submission {
        platform::PixelBufferRef image;
        platform::MediaTime pts;
        bool forceKeyFrame = false;
        platform::OutputHandler handler;
    };

    struct State {
        std::mutex mutex;
        // Creation.
        platform::CodecStatus createStatus = 0;
        // False with a zero createStatus gives a success status and a null session.
        bool giveSession = true;
        // Kept even when the creation is refused, since it is stored before that is decided.
        std::optional<platform::SessionRequest> request;
        int sessionsMade = 0;
        // Sessions made and not yet invalidated, now and at most at once.
        int sessionsOpen = 0;
        // Grows to 2 if a second session is made before the first is invalidated.
        int mostSessionsOpen = 0;
        // Properties.
        std::vector<std::pair<std::string, platform::PropertyValue>> setCalls;
        std::map<std::string, platform::CodecStatus> setStatuses;  // absent keys answer 0
        // Keys without an entry answer propertyNotSupported.
        std::map<std::string, platform::PropertyReading> readings;
        std::variant<std::vector<std::string>, platform::CodecStatus> supportedKeys =
            std::vector<std::string>{"RealTime", "AverageBitRate", "EncoderID"};
        platform::CodecStatus prepareStatus = 0;
        // Frames.
        platform::CodecStatus submitStatus = 0;
        std::deque<Submission> submissions;
        std::vector<Submission> submitted;  // every accepted submission, in order
        int completes = 0;
        bool invalidated = false;

        // The factory the encoder is created with.
        platform::SessionFactory factory(const std::shared_ptr<State>& self) {
            // The closure uses only self, and its copy of the pointer keeps the State alive as
            // long as the factory exists.
            return [self](const platform::SessionRequest& request) {
                std::lock_guard lock(self->mutex);
                self->request = request;
                if (self->createStatus != 0 || !self->giveSession)
                    return platform::SessionCreation{self->createStatus, nullptr};
                self->sessionsMade += 1;
                // The count goes up before the comparison, so the new session is included: with
                // one open and a highest of 1, a second makes both 2.
                self->mostSessionsOpen = std::max(self->mostSessionsOpen, ++self->sessionsOpen);
                return platform::SessionCreation{
                    0, std::make_unique<ScriptedCompressionSession>(self)};
            };
        }

        std::size_t waiting() {
            std::lock_guard lock(mutex);
            return submissions.size();
        }
        // Answers the oldest submission that waits (on the calling thread).
        bool answer(platform::CodecStatus status, std::uint32_t flags,
                    std::optional<platform::EncodedSample> sample) {
            Submission s;
            {
                std::lock_guard lock(mutex);
                if (submissions.empty()) return false;
                s = std::move(submissions.front());
                submissions.pop_front();
            }
            // Runs after the lock is released: the mutex is not recursive, so a handler that led
            // to another call on the session would otherwise lock it twice on one thread.
            s.handler(status, flags, std::move(sample));
            return true;
        }
        std::optional<platform::PropertyValue> lastSet(const std::string& key) {
            std::lock_guard lock(mutex);
            // Searched from the newest call back; a value counts even if setProperty answered it
            // with an error.
            for (auto it = setCalls.rbegin(); it != setCalls.rend(); ++it)
                if (it->first == key) return it->second;
            return std::nullopt;
        }
    };

    explicit ScriptedCompressionSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Takes the session off sessionsOpen when the owner drops it without calling invalidate.
    ~ScriptedCompressionSession() override { invalidate(); }

    platform::CodecStatus setProperty(std::string_view key,
                                      const platform::PropertyValue& value) override {
        std::lock_guard lock(state_->mutex);
        state_->setCalls.emplace_back(std::string(key), value);
        auto it = state_->setStatuses.find(std::string(key));
        return it == state_->setStatuses.end() ? 0 : it->second;
    }
    platform::PropertyReading copyProperty(std::string_view key) const override {
        std::lock_guard lock(state_->mutex);
        auto it = state_->readings.find(std::string(key));
        if (it != state_->readings.end()) return it->second;
        return {platform::CodecStatusCode::propertyNotSupported, std::nullopt};
    }
    std::variant<std::vector<std::string>, platform::CodecStatus> supportedPropertyKeys()
        const override {
        std::lock_guard lock(state_->mutex);
        return state_->supportedKeys;
    }
    platform::CodecStatus prepareToEncodeFrames() override {
        std::lock_guard lock(state_->mutex);
        return state_->prepareStatus;
    }
    platform::CodecStatus encodeFrame(platform::PixelBufferRef image, platform::MediaTime pts,
                                      std::optional<platform::FrameProperties> properties,
                                      platform::OutputHandler handler) override {
        std::lock_guard lock(state_->mutex);
        // A refused frame leaves no record, and its handler is not kept.
        if (state_->submitStatus != 0) return state_->submitStatus;
        Submission s{std::move(image), pts, properties && properties->forceKeyFrame,
                     std::move(handler)};
        // Copied first, then moved: the other order would record a submission already emptied.
        state_->submitted.push_back(s);
        state_->submissions.push_back(std::move(s));
        return 0;
    }
    platform::CodecStatus completeFrames() override {
        std::lock_guard lock(state_->mutex);
        state_->completes += 1;
        return 0;
    }
    void invalidate() override {
        std::lock_guard lock(state_->mutex);
        state_->invalidated = true;
        // Counts each session's end once; an explicit invalidate followed by the destructor would
        // otherwise take 2 off for one session.
        if (!std::exchange(ended_, true)) state_->sessionsOpen -= 1;
    }

  private:
    std::shared_ptr<State> state_;
    bool ended_ = false;
};

// Samples as a session hands them out.
inline platform::EncodedSample scriptedKeySample(Bytes data, std::vector<Bytes> parameterSets) {
    platform::EncodedSample s;
    s.data = std::move(data);
    // One entry with the default attachments; the delta sample below sets notSync and its
    // dependencies instead.
    s.attachments = std::vector<platform::SampleAttachments>{{}};
    s.format = std::make_shared<platform::ParameterSetFormat>(std::move(parameterSets));
    return s;
}

inline platform::EncodedSample scriptedDeltaSample(Bytes data, bool referenced = true) {
    platform::EncodedSample s;
    s.data = std::move(data);
    platform::SampleAttachments a;
    a.notSync = true;
    a.dependsOnOthers = true;
    a.isDependedOnByOthers = referenced;
    s.attachments = std::vector<platform::SampleAttachments>{a};
    return s;
}

}  // namespace duvela::testing
