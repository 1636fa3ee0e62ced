// The tray icon's state and spoken label for each phase and notice.
#include <gtest/gtest.h>

#include "Duvela/Shell/MenuBarLabel.h"

namespace duvela {
namespace {

// Builds a peer in which only the name and the device id vary between cases. The id is set after
// construction, and without one deviceID is nullopt, so no nickname can match.
ReceiverPeer phone(std::string name, std::optional<std::string> id = std::nullopt) {
    ReceiverPeer peer(std::move(name), "iPhone18,1", "27.2", "-", std::nullopt,
                      ConnectionRoute::wifi);
    peer.deviceID = std::move(id);
    return peer;
}

TEST(MenuBarLabel, IconStateAndTextFollowThePhaseThenTheNoticesInOrder) {
    using Phase = ModelState::Phase;
    // Nicknames are looked up by device id, not by name: ID-1 turns "Aiko" into "仕事用", while ID-2
    // has no entry and the peer's own name is spoken.
    const std::map<std::string, std::string> nicknames = {{"ID-1", "仕事用"}};
    struct Case {
        const char* name;
        MenuBarLabel::Inputs in;
        int icon;
        bool attention;
        std::string text;
    };
    // Inputs a case leaves out keep their defaults. Without accepting, listening and lingering
    // count as off (icon 0), yet preparing still gives 1 and streaming 2. A pause takes a
    // streaming phase from 2 back to 1 and drops the phone's name. A name of white space alone
    // falls back to "iPhone", and one of 40 letters is cut to 32.
    const Case cases[] = {
        {"listening, accepting",
         {.phase = Phase::listening(), .accepting = true},
         1,
         false,
         "Duvela、iPhone を待っています"},
        {"all notices",
         {.phase = Phase::listening(),
          .accepting = true,
          .updatePending = true,
          .screenCaptureAttention = true,
          .attention = true},
         1,
         true,
         "Duvela、iPhone を待っています、アップデートがあります、画面収録の許可が必要です、"
         "知らせがあります"},
        {"update only",
         {.phase = Phase::stopped(), .updatePending = true},
         0,
         true,
         "Duvela、オフ、アップデートがあります"},
        {"stopped, off", {.phase = Phase::stopped()}, 0, false, "Duvela、オフ"},
        {"lingering, off", {.phase = Phase::lingeringWithoutDeadline()}, 0, false, "Duvela、オフ"},
        {"listening, off", {.phase = Phase::listening()}, 0, false, "Duvela、オフ"},
        {"preparing",
         {.phase = Phase::preparing(phone("A")), .accepting = true},
         1,
         false,
         "Duvela、接続中"},
        {"preparing, off", {.phase = Phase::preparing(phone("A"))}, 0, false, "Duvela、接続中"},
        {"streaming",
         {.phase = Phase::streaming(phone("Aiko の iPhone")), .accepting = true},
         2,
         false,
         "Duvela、Aiko の iPhone に表示中"},
        {"streaming, nickname",
         {.phase = Phase::streaming(phone("Aiko", "ID-1")), .nicknames = nicknames},
         2,
         false,
         "Duvela、仕事用 に表示中"},
        {"streaming, other id",
         {.phase = Phase::streaming(phone("Aiko", "ID-2")), .nicknames = nicknames},
         2,
         false,
         "Duvela、Aiko に表示中"},
        {"streaming, empty name",
         {.phase = Phase::streaming(phone(" \n\t"))},
         2,
         false,
         "Duvela、iPhone に表示中"},
        {"streaming, long name",
         {.phase = Phase::streaming(phone(std::string(40, 'a')))},
         2,
         false,
         "Duvela、" + std::string(32, 'a') + " に表示中"},
        {"paused",
         {.phase = Phase::streaming(phone("A")), .userPaused = true, .attention = true},
         1,
         true,
         "Duvela、表示を一時停止しています、知らせがあります"},
        {"failed",
         {.phase = Phase::failed(EngineFailure{}), .accepting = true},
         1,
         false,
         "Duvela、エラー"},
    };
    // The text is compared whole, so the order of the notices and the "、" between them count as
    // well. Attention is expected as soon as one notice is set: a pending update alone is enough,
    // even when stopped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto label = MenuBarLabel::make(c.in);
        EXPECT_EQ(label.iconState, c.icon);
        EXPECT_EQ(label.attention, c.attention);
        EXPECT_EQ(label.accessibilityText, c.text);
    }
}

}  // namespace
}  // namespace duvela
