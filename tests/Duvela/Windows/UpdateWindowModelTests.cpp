/*
 * Checks how an update state is turned into what its window shows: title, text lines, buttons and
 * progress. A table fills one shared base state with a kind and a few details, passes it through
 * UpdateWindowView::of and compares the result, so no window or download is needed. Two further
 * checks cover the lines of a failure and the byte counts of a download.
 */
#include "Duvela/Windows/UpdateWindowModel.h"

#include <gtest/gtest.h>

namespace duvela::windows {
namespace {

using K = UpdateWindowState::Kind;
using A = UpdateWindowView::Action;

TEST(UpdateWindowView, EachStateShowsItsTextsAndButtons) {
    UpdateWindowState base;
    base.version = "1.5";
    base.runningVersion = "1.4";
    base.total = 2'000'000;
    base.received = 500'000;
    struct Case {
        K kind;
        bool critical;
        std::string releaseNotes;
        std::string title;
        std::vector<std::pair<std::string, A>> buttons;  // the default one last
        std::optional<double> progress;
    };
    // Checking expects -1, which is a value and not the same as no progress at all. Downloading
    // expects 500'000 / 2'000'000 = 0.25 from the base state, and the other kinds expect no value.
    const std::vector<Case> cases = {
        {K::checking, false, "", "アップデートを確認しています…", {{"キャンセル", A::cancel}}, -1},
        {K::upToDate, false, "", "最新のバージョンです", {{"OK", A::later}}, std::nullopt},
        {K::found,
         false,
         "https://duvela.app/release-notes/#v1.5",
         "新しいバージョン 1.5 があります",
         {{"変更点を見る", A::releaseNotes},
          {"このバージョンをスキップ", A::skip},
          {"あとで", A::later},
          {"インストール", A::install}},
         std::nullopt},
        {K::found,
         true,
         "",
         "新しいバージョン 1.5 があります",
         {{"このバージョンをスキップ", A::skip},
          {"あとで", A::later},
          {"インストール", A::install}},
         std::nullopt},
        {K::downloading,
         false,
         "",
         "1.5 をダウンロードしています",
         {{"キャンセル", A::cancel}},
         0.25},
        {K::ready,
         false,
         "",
         "1.5 を入れる準備ができました",
         {{"あとで", A::later}, {"インストールして開き直す", A::relaunch}},
         std::nullopt},
        {K::postponed,
         false,
         "",
         "iPhone への表示を終えたら、1.5 を入れます",
         {{"OK", A::later}},
         std::nullopt},
        {K::failed,
         false,
         "",
         "アップデートできませんでした",
         {{"閉じる", A::later}, {"もう一度", A::retry}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto state = base;
        state.kind = c.kind;
        state.critical = c.critical;
        state.releaseNotes = c.releaseNotes;
        // Set for every kind, though this loop never looks for it; the failure check after the
        // table does.
        state.reason = "理由";
        const auto view = UpdateWindowView::of(state);
        EXPECT_EQ(view.title, c.title);
        std::vector<std::pair<std::string, A>> buttons;
        for (const auto& b : view.buttons) buttons.emplace_back(b.title, b.action);
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(view.progress, c.progress);
        // The default button is expected in last place. Checking and downloading offer nothing but
        // cancel, and that must not become the default.
        const bool lastIsDefault = view.buttons.back().isDefault;
        EXPECT_EQ(lastIsDefault, c.kind != K::checking && c.kind != K::downloading);
        // Compared in both directions: the line must appear in the critical row and stay out of
        // the others.
        const bool criticalLine =
            std::find(view.lines.begin(), view.lines.end(),
                      "重要なアップデートです。早めに入れてください") != view.lines.end();
        EXPECT_EQ(criticalLine, c.critical);
    }
    auto failed = base;
    failed.kind = K::failed;
    failed.reason = "ダウンロードが途中で切れました。もう一度試してください。";
    // The whole list is compared, so a failure shows its reason and no other line.
    EXPECT_EQ(UpdateWindowView::of(failed).lines, std::vector<std::string>{failed.reason});
    auto downloading = base;
    downloading.kind = K::downloading;
    // Megabytes are decimal with one digit after the point: 500'000 bytes read as 0.5 MB, where a
    // divisor of 1024 * 1024 would not turn 2'000'000 into 2.0.
    EXPECT_EQ(UpdateWindowView::of(downloading).progressText, "0.5 MB / 2.0 MB");
}

}  // namespace
}  // namespace duvela::windows
