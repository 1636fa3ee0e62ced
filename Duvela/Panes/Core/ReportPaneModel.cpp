/*
 * Derives the report pane's texts and flags from one ModelState in a single pass, without changing
 * it. The pane starts from its defaults: a failed build adds a failure text, a ready one adds the
 * file line, an explanation and the outcome of the copy, and a state that is neither leaves the
 * result at none. The problem mark is filled in apart from the build result. Texts with "|" are
 * phrase-marked, so outside text goes through PhraseText::escapeOutsideText before it is spliced
 * into them; the one-line file and folder names carry no marks and are used as they are.
 */
#include "Duvela/Panes/Core/ReportPaneModel.h"

#include <algorithm>

#include "DuvelaCommon/SupportReport.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::panes {

ReportPaneModel ReportPaneModel::of(const ModelState& state) {
    ReportPaneModel pane;
    // Removal and shutdown block both buttons, while a running build blocks only the build button.
    const bool stopping = state.removingDuvela || state.acceptGate.shuttingDown;
    const bool building = state.reportState.isBuilding();
    pane.primaryTitle =
        building ? localized({"ファイルを作っています…"}) : localized({"メールを作る"});
    pane.buildEnabled = !building && !stopping;
    pane.saveCopyEnabled = !stopping;
    if (const auto* failed = std::get_if<ReportState::Failed>(&state.reportState.value)) {
        pane.result = ReportResult::failed;
        pane.failureText = localized({"ファイルを|作れませんでした。|"}) +
                           PhraseText::escapeOutsideText(failed->text);
    } else if (const auto* ready = std::get_if<ReportState::Ready>(&state.reportState.value)) {
        pane.result = ReportResult::ready;
        pane.readyLine = ready->url.filename().string() + localized({"（"}) +
                         SupportReport::formattedBytes(ready->bytes) + localized({"）"});
        const std::string attach =
            localized({"このファイルを、|問い合わせの|メールに|添付してください。"});
        using Shown = ReportState::Shown;
        // An opened mail outranks whatever the file manager answered, because the user's next step
        // is then in the mail and not in the folder.
        if (ready->mailOpened)
            pane.readyExplanation =
                localized({"メールの|アプリに、|このファイルを|添付した|メールを|作りました。|起き"
                           "たことを|書いて、|送ってください。"});
        else if (ready->fileShown == Shown::shown)
            pane.readyExplanation = localized({"ファイルマネージャーに|表示しました。|"}) + attach;
        else if (ready->fileShown == Shown::notShown)
            pane.readyExplanation = panes::notShownText(ready->url.parent_path()) + "|" + attach;
        else
            // The file manager had not answered: whether it showed the file is not known.
            pane.readyExplanation = attach;
        // A show that failed again for the same folder tells nothing the explanation does not.
        const bool saidAlready = !ready->mailOpened && ready->fileShown == Shown::notShown &&
                                 state.reportNotShown == ready->url.parent_path();
        // With the file in /tmp/r and reportNotShown also /tmp/r, the explanation has named that
        // folder already and this stays empty; another folder, or a mail that opened, still gets
        // its own text.
        if (state.reportNotShown && !saidAlready)
            pane.notShownText = panes::notShownText(*state.reportNotShown);
        if (const auto* saved = std::get_if<ReportCopyState::Saved>(&state.reportCopy.value)) {
            pane.copy = ReportCopyResult::saved;
            pane.copyLine = localized({"「"}) + saved->url.parent_path().filename().string() +
                            localized({"」に保存しました"});
        } else if (const auto* copyFailed =
                       std::get_if<ReportCopyState::Failed>(&state.reportCopy.value)) {
            pane.copy = ReportCopyResult::failed;
            pane.copyFailureText = localized({"コピーを|保存できませんでした。|"}) +
                                   PhraseText::escapeOutsideText(copyFailed->text);
        }
    }
    if (state.problemMarkShown) {
        pane.markLine =
            localized({"記録しました（照合番号 "}) + *state.problemMarkShown + localized({"）"});
        // Copied only along with a mark, so markSentLine is never true without a markLine.
        pane.markSentLine = state.problemMarkSentToPhone;
    }
    return pane;
}

std::string notShownText(const std::filesystem::path& folder) {
    return localized({"ファイルマネージャーで|表示できませんでした。|ファイルは|「"}) +
           PhraseText::escapeOutsideText(folder.string()) + localized({"」に|あります。"});
}

// The wording states the capped number: 12 logs read as 5, and 3 read as 3.
std::string reportLogEntry(std::size_t logs) {
    return localized({"Duvela の|ログ（新しいものから "}) +
           std::to_string(std::min(logs, reportLogCap)) +
           localized({" ファイル）。|ログには、|次の|3 つが|入ります。"});
}

// Zero has its own sentence in place of a count; 14 crashes read as 10.
std::string reportCrashEntry(std::size_t crashes) {
    if (crashes == 0) return localized({"Duvela の|クラッシュの記録|（今は|ありません）"});
    return localized({"Duvela の|クラッシュの記録|（"}) +
           std::to_string(std::min(crashes, reportCrashCap)) + localized({" 件）"});
}

}  // namespace duvela::panes
