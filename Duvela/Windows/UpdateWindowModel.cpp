/*
 * Turns an updater state into plain values through one switch, with no side effects, so that
 * results can be compared with `==`. Fields a case does not set keep their empty defaults, which
 * is why a bar appears only while checking or downloading.
 */
#include "Duvela/Windows/UpdateWindowModel.h"

#include <fmt/format.h>

namespace duvela::windows {

namespace {

std::string megabytes(std::uint64_t bytes) {
    // Decimal megabytes with one digit: 12345678 bytes read "12.3 MB".
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

UpdateWindowView UpdateWindowView::of(const UpdateWindowState& s) {
    using K = UpdateWindowState::Kind;
    UpdateWindowView v;
    switch (s.kind) {
        case K::checking:
            v.title = "アップデートを確認しています…";
            v.progress = -1;
            v.buttons = {{"キャンセル", Action::cancel, false}};
            break;
        case K::upToDate:
            v.title = "最新のバージョンです";
            v.lines = {"Duvela " + s.runningVersion + " は最新のバージョンです。"};
            v.buttons = {{"OK", Action::later, true}};
            break;
        case K::found:
            v.title = "新しいバージョン " + s.version + " があります";
            v.lines = {"いまのバージョンは " + s.runningVersion + " です。"};
            if (s.critical) v.lines.push_back("重要なアップデートです。早めに入れてください");
            if (!s.releaseNotes.empty())
                v.buttons.push_back({"変更点を見る", Action::releaseNotes, false});
            // Skip comes before the other row buttons because the window puts its stretch right
            // after it.
            v.buttons.push_back({"このバージョンをスキップ", Action::skip, false});
            v.buttons.push_back({"あとで", Action::later, false});
            v.buttons.push_back({"インストール", Action::install, true});
            break;
        case K::downloading:
            v.title = s.version + " をダウンロードしています";
            // A total of zero means no division and an empty bar, not a busy one. With 5000000 of
            // 20000000 bytes the value is 0.25, which the window sets as 250 of 1000, and the text
            // reads "5.0 MB / 20.0 MB".
            v.progress =
                s.total == 0 ? 0.0 : static_cast<double>(s.received) / static_cast<double>(s.total);
            v.progressText = megabytes(s.received) + " / " + megabytes(s.total);
            v.buttons = {{"キャンセル", Action::cancel, false}};
            break;
        case K::ready:
            v.title = s.version + " を入れる準備ができました";
            v.lines = {"入れると、Duvela を開き直します。"};
            v.buttons = {{"あとで", Action::later, false},
                         {"インストールして開き直す", Action::relaunch, true}};
            break;
        case K::postponed:
            v.title = "iPhone への表示を終えたら、" + s.version + " を入れます";
            v.lines = {"いま入れると、iPhone の画面がいったん消えます。",
                       "メニューの「今すぐ入れる」で、すぐにも入れられます。"};
            // The single button runs the later action, the same one that closing the window runs
            // in this state.
            v.buttons = {{"OK", Action::later, true}};
            break;
        case K::failed:
            v.title = "アップデートできませんでした";
            v.lines = {s.reason};
            v.buttons = {{"閉じる", Action::later, false}, {"もう一度", Action::retry, true}};
            break;
    }
    return v;
}

}  // namespace duvela::windows
