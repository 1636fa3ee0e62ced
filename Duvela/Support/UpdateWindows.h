// The updater's own windows, as the driver asks for them: one window at a time, whose state the
// driver replaces as its session moves on. The Qt windows live in Duvela/Windows; tests record.
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace duvela {

struct UpdateWindowState {
    enum class Kind { checking, upToDate, found, downloading, ready, postponed, failed };
    Kind kind = Kind::checking;
    std::string version;         // the update's display version
    std::string runningVersion;  // the version that runs now
    bool critical = false;
    std::string releaseNotes;  // an address, empty when the feed gives none
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string reason;  // why it failed, in plain words
    friend bool operator==(const UpdateWindowState&, const UpdateWindowState&) = default;
};

// What the windows' buttons do; each may be empty.
struct UpdateWindowActions {
    std::function<void()> install;   // "インストール"
    std::function<void()> later;     // "あとで", and closing any window
    std::function<void()> skip;      // "このバージョンをスキップ"
    std::function<void()> cancel;    // stops a check or a download
    std::function<void()> relaunch;  // "インストールして開き直す", "今すぐ入れる"
    std::function<void()> retry;     // "もう一度"
    std::function<void(const std::string&)> openReleaseNotes;
};

class UpdateWindows {
  public:
    virtual ~UpdateWindows() = default;
    // Shows the window in `state`, brought to the front; an open one changes in place.
    virtual void show(const UpdateWindowState& state) = 0;
    virtual void close() = 0;
    virtual void setActions(UpdateWindowActions actions) = 0;
};

}  // namespace duvela
