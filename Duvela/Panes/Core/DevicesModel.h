// What the registered-devices pane and its neighbours show: the accept switch, the pair card's
// form, the erase-all row's states, and one row per listed phone with its detail lines, tooltip,
// nickname editor and removal question. Names from outside are shown verbatim; the phrase texts
// that splice them escape them first. The model's device operations arrive as function slots.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"

namespace duvela::panes {

enum class DateLanguage { japanese, english };
// Japanese when the first preferred language is Japanese, English otherwise.
DateLanguage dateLanguage(const std::vector<std::string>& preferredLanguages);
// "M月d日 H:mm" or "MMM d, h:mm AP" at the given offset from UTC.
std::string deviceDateText(ReferenceDate date, DateLanguage language,
                           std::chrono::seconds utcOffset);
// The machine's offset from UTC at that moment.
std::chrono::seconds localUTCOffset(ReferenceDate date);

// The first 32 user-perceived characters: a joined emoji family counts as one.
inline constexpr std::size_t nicknameLimit = 32;
std::string capNickname(const std::string& draft);

struct DeviceActions {
    std::function<void(const std::string& id, const std::string& nickname)> setNickname;
    std::function<void(const std::string& id, bool viewOnly)> setViewOnly;
    std::function<void(const std::string& id)> removeDevice;
    std::function<void()> rotatePairingKey;
    std::function<void(bool on)> setAccepting;
};

struct DeviceRowModel {
    std::string id;
    std::string name;
    std::string displayName;
    std::string label;
    std::optional<std::string> nickname;
    std::vector<std::string> detailLines;
    std::string toolTip;
    bool connected = false;
    bool sharedKey = false;
    bool viewOnly = false;
    std::string renameLabel;
    std::string removeLabel;
    std::string viewOnlyLabel;
    // Phrase-marked: the name escaped, the connection clause only while connected.
    std::string removalQuestion;
    std::string confirmRemoveLabel;
};

struct DevicesPaneContext {
    DateLanguage language = DateLanguage::japanese;
    std::function<std::chrono::seconds(ReferenceDate)> utcOffset = localUTCOffset;
    // Ids that connect with their own link key; absent: every phone does (a demo).
    std::optional<std::set<std::string>> linkKeyDevices;
};

struct DevicesPaneModel {
    std::vector<DeviceRowModel> rows;
    // Removals, renames, view-only and erase-all wait while a removal runs or the application
    // shuts down.
    bool destructiveEnabled = true;

    static DevicesPaneModel of(const MacAppModel& model, const DevicesPaneContext& context);
};

bool destructiveActionsAllowed(const ModelState& state);
std::optional<std::string> nicknameOf(const ModelState& state, const std::string& id);

// One row's own state. Transitions are refused while destructive actions are not allowed.
class DeviceRowState {
  public:
    enum class Mode { normal, editing, confirming };
    Mode mode() const { return mode_; }
    const std::string& draft() const { return draft_; }

    bool startEditing(const std::optional<std::string>& nickname, bool allowed);
    void editDraft(const std::string& text);
    // Saves through `setNickname`; false when refused.
    bool save(const std::string& id, const DeviceActions& actions, bool allowed);
    void cancel();
    bool startConfirming(bool allowed);
    bool confirmRemoval(const std::string& id, const DeviceActions& actions, bool allowed);

  private:
    Mode mode_ = Mode::normal;
    std::string draft_;
};

// The erase-all row: the button, or the question with "すべて消す" and "やめる".
class RotatePairingRowState {
  public:
    bool confirming() const { return confirming_; }
    bool ask(bool allowed);
    bool eraseAll(const DeviceActions& actions, bool allowed);
    void cancel() { confirming_ = false; }

  private:
    bool confirming_ = false;
};

struct AcceptRowModel {
    bool isOn = false;
    bool enabled = true;
    std::string subtitle;

    static AcceptRowModel of(const ModelState& state);
};
// The pending start is cancelled first, whichever way the switch goes.
void flipAccepting(MacAppModel& model, bool on, const DeviceActions& actions);

enum class PairCardForm { first, compact };
PairCardForm pairCardForm(const std::optional<std::string>& demo, bool hasPairedOnce);

// The empty devices card's "iPhone を追加".
void openPairingFromDevices(MacAppModel& model);
void openPairing(MacAppModel& model);

}  // namespace duvela::panes
