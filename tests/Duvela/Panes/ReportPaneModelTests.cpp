/*
 * Checks how the report's state, the state of a saved copy and the removal flag become the texts
 * and enabled flags of the report pane. A PaneRig holds the model state, with() replaces one field
 * of it, and ReportPaneModel::of() derives a pane from the state as it stands, so a pane has to be
 * made again after a change. Expected texts carry "|" between phrases, and a bar that belongs to
 * the data is expected as "\|". The last test covers the counts named in the list of what a report
 * contains.
 */
#include <gtest/gtest.h>

#include "Duvela/Panes/Core/ReportPaneModel.h"
#include "DuvelaCommon/SupportReport.h"
#include "tests/Duvela/Panes/PaneFixtures.h"

namespace duvela::panes {
namespace {

using testing::PaneRig;

TEST(ReportPane, StatesButtonsAndCopies) {
    // The first three fields are put into the state; the others are what the pane must say for
    // them.
    struct Case {
        ReportState report;
        ReportCopyState copy;
        bool removing;
        std::string primary;
        bool build, save;
        ReportResult result;
        ReportCopyResult copied;
    };
    // The third value tells whether a mail was opened, the fourth how the showing of the file
    // went; 2048 is the size that readyLine formats.
    const ReportState ready{
        ReportState::Ready{"/tmp/r/Duvela-report.zip", 2048, true, ReportState::Shown::shown}};
    // Building blocks only a second build, while saving a copy stays possible. A failure leaves
    // both buttons enabled, so the user can try again. Removal disables both even though a report
    // is ready, and the results of the report and of the copy are still told.
    const std::vector<Case> cases = {
        {{}, {}, false, "メールを作る", true, true, ReportResult::none, ReportCopyResult::none},
        {{ReportState::Building{}},
         {},
         false,
         "ファイルを作っています…",
         false,
         true,
         ReportResult::none,
         ReportCopyResult::none},
        {{ReportState::Failed{"a|b"}},
         {},
         false,
         "メールを作る",
         true,
         true,
         ReportResult::failed,
         ReportCopyResult::none},
        {ready,
         {ReportCopyState::Saved{"/home/u/書類/Duvela-report.zip"}},
         false,
         "メールを作る",
         true,
         true,
         ReportResult::ready,
         ReportCopyResult::saved},
        {ready,
         {ReportCopyState::Failed{"no"}},
         true,
         "メールを作る",
         false,
         false,
         ReportResult::ready,
         ReportCopyResult::failed},
    };
    for (const auto& c : cases) {
        PaneRig rig;
        rig.with(&ModelState::reportState, c.report)
            .with(&ModelState::reportCopy, c.copy)
            .with(&ModelState::removingDuvela, c.removing);
        const auto pane = ReportPaneModel::of(rig.state());
        EXPECT_EQ(pane.primaryTitle, c.primary);
        EXPECT_EQ(pane.buildEnabled, c.build);
        EXPECT_EQ(pane.saveCopyEnabled, c.save);
        EXPECT_EQ(pane.result, c.result);
        EXPECT_EQ(pane.copy, c.copied);
    }
    PaneRig rig;
    // The bar in the error "a|b" must come out as "a\|b", or it would be read as a break between
    // phrases.
    rig.with(&ModelState::reportState, ReportState{ReportState::Failed{"a|b"}});
    EXPECT_EQ(ReportPaneModel::of(rig.state()).failureText, "ファイルを|作れませんでした。|a\\|b");
    rig.with(&ModelState::reportState, ready)
        .with(&ModelState::reportCopy,
              ReportCopyState{ReportCopyState::Saved{"/home/u/書類/Duvela-report.zip"}});
    auto pane = ReportPaneModel::of(rig.state());
    // Only the file's name is shown, not its folder: "/tmp/r/Duvela-report.zip" gives
    // "Duvela-report.zip".
    EXPECT_EQ(pane.readyLine, "Duvela-report.zip（" + SupportReport::formattedBytes(2048) + "）");
    EXPECT_TRUE(pane.readyExplanation.starts_with("メールの|アプリに、"));
    // The line names just the last folder of the copy's path, so "/home/u/書類/Duvela-report.zip"
    // gives 書類.
    EXPECT_EQ(pane.copyLine, "「書類」に保存しました");
    rig.with(&ModelState::problemMarkShown, std::optional<std::string>("K7Q2"))
        .with(&ModelState::problemMarkSentToPhone, true);
    pane = ReportPaneModel::of(rig.state());
    EXPECT_EQ(pane.markLine, "記録しました（照合番号 K7Q2）");
    EXPECT_TRUE(pane.markSentLine);
}

// What the ready block says the desktop did: attached, shown, neither (then where the file is), or
// nothing of the showing when the file manager had not answered.
TEST(ReportPane, TheReadyTextSaysOnlyWhatTheDesktopDid) {
    namespace fs = std::filesystem;
    using Shown = ReportState::Shown;
    const fs::path zip = "/home/u/.local/state/duvela/Reports/Duvela-Mac-report.zip";
    const std::string folderText =
        "ファイルマネージャーで|表示できませんでした。|ファイルは|「/home/u/"
        ".local/state/duvela/Reports」に|あります。";
    const std::string attach = "このファイルを、|問い合わせの|メールに|添付してください。";
    struct Case {
        bool mailOpened;
        Shown fileShown;
        std::string text;
    };
    // An opened mail decides the text first: with it, even notShown says nothing of the folder.
    // Without it the request to attach the file is always there, and what stands before it depends
    // on fileShown.
    const std::vector<Case> cases{
        {true, Shown::notShown,
         "メールの|アプリに、|このファイルを|添付した|メールを|作りました。|起きたことを|書いて、|"
         "送ってください。"},
        {false, Shown::shown, "ファイルマネージャーに|表示しました。|" + attach},
        {false, Shown::notShown, folderText + "|" + attach},
        {false, Shown::noAnswer, attach},
    };
    for (const auto& c : cases) {
        PaneRig rig;
        rig.with(&ModelState::reportState,
                 ReportState{ReportState::Ready{zip, 10, c.mailOpened, c.fileShown}});
        const auto pane = ReportPaneModel::of(rig.state());
        EXPECT_EQ(pane.readyExplanation, c.text);
        // This text belongs to reportNotShown, which is unset here, so a report made with notShown
        // does not fill it.
        EXPECT_EQ(pane.notShownText, "");
    }
    // A later show that nothing could do names the folder of the file asked for.
    PaneRig rig;
    rig.with(&ModelState::reportState,
             ReportState{ReportState::Ready{zip, 10, false, Shown::shown}})
        .with(&ModelState::reportNotShown, std::optional<fs::path>("/home/u/書類|x"));
    EXPECT_EQ(ReportPaneModel::of(rig.state()).notShownText,
              "ファイルマネージャーで|表示できませんでした。|ファイルは|「/home/u/"
              "書類\\|x」に|あります。");
    // Where the explanation already says the report's folder, a failed show of that folder adds
    // no second copy of the sentence; one of another folder (a saved copy's) is said below.
    struct Again {
        const char* name;
        bool mailOpened;
        Shown fileShown;
        fs::path notShown;
        bool said;
    };
    // The sentence is left out only when three things hold together: no mail was opened, the file
    // was not shown when made, and the failed folder is the report's own. The other rows each
    // break one of them.
    const Again again[] = {
        {"not shown when made, the same folder", false, Shown::notShown, zip.parent_path(), false},
        {"not shown when made, another folder", false, Shown::notShown, "/home/u/書類", true},
        {"shown when made", false, Shown::shown, zip.parent_path(), true},
        {"mailed", true, Shown::notShown, zip.parent_path(), true},
    };
    for (const auto& c : again) {
        SCOPED_TRACE(c.name);
        PaneRig shown;
        shown
            .with(&ModelState::reportState,
                  ReportState{ReportState::Ready{zip, 10, c.mailOpened, c.fileShown}})
            .with(&ModelState::reportNotShown, std::optional<fs::path>(c.notShown));
        const auto pane = ReportPaneModel::of(shown.state());
        EXPECT_EQ(pane.notShownText, c.said ? notShownText(c.notShown) : "");
    }
}

TEST(ReportPane, ContentsCountsAreCapped) {
    struct Case {
        std::size_t logs, crashes;
        std::string logCount, crashText;
    };
    // Logs stop at 5 and crash records at 10, so 9 and 12 become "5" and "10 件". Zero crashes get
    // words of their own instead of a count.
    for (const auto& c :
         std::vector<Case>{{3, 0, "3", "Duvela の|クラッシュの記録|（今は|ありません）"},
                           {9, 12, "5", "Duvela の|クラッシュの記録|（10 件）"},
                           {5, 1, "5", "Duvela の|クラッシュの記録|（1 件）"}}) {
        EXPECT_EQ(reportLogEntry(c.logs), "Duvela の|ログ（新しいものから " + c.logCount +
                                              " ファイル）。|ログには、|次の|3 つが|入ります。");
        EXPECT_EQ(reportCrashEntry(c.crashes), c.crashText);
    }
}

}  // namespace
}  // namespace duvela::panes
