/*
 * Decides what the pairing screens say and offer, without any Qt widget. `PairingOperations::of`
 * turns the pairing flow into callbacks for the views, and the other functions read the model's
 * state and return plain values: the countdown line, the busy notes and the progress content.
 * Phone names are escaped before they go into phrase-marked sentences. Nothing is kept here
 * between calls, so a view has to ask again when the state or the clock changes.
 */
#include "Duvela/Windows/PairingStateModel.h"

#include <fmt/format.h>

#include "Duvela/Model/Policies/QRRevealCountdown.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "Duvela/Panel/Core/PanelTexts.h"
#include "Duvela/Panel/Core/StatusModels.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::windows {

PairingOperations PairingOperations::of(const std::shared_ptr<PairingFlow>& flow) {
    std::weak_ptr<PairingFlow> weak = flow;
    // Wraps a flow method without arguments as a slot. The lock keeps the flow alive for the
    // length of the call; once the flow is gone the slot does nothing, so a button that outlives
    // it can still be clicked.
    const auto call = [weak](void (PairingFlow::*op)()) {
        return [weak, op] {
            if (auto f = weak.lock()) ((*f).*op)();
        };
    };
    PairingOperations ops;
    ops.openScreen = [weak](const std::string& viewer) {
        if (auto f = weak.lock()) f->openPairingScreen(viewer);
    };
    ops.closeScreen = [weak](const std::string& viewer) {
        if (auto f = weak.lock()) f->closePairingScreen(viewer);
    };
    ops.reveal = call(&PairingFlow::revealPairingQR);
    ops.hide = call(&PairingFlow::hidePairingQR);
    ops.restart = call(&PairingFlow::renewExpiredPairing);
    ops.stopServer = call(&PairingFlow::stopPairingServer);
    ops.startServer = call(&PairingFlow::startPairingServer);
    ops.dropWatch = call(&PairingFlow::cancelPairingProgressTimeout);
    ops.qrShown = [weak] {
        auto f = weak.lock();
        return f && f->pairingQRVisible();
    };
    ops.hasURL = [weak] {
        auto f = weak.lock();
        return f && f->hasPairingURL();
    };
    ops.hostsLackIPv4 = [weak] {
        auto f = weak.lock();
        return f && f->pairingAddressNotPrivate();
    };
    ops.image = [weak](double points) -> std::optional<PairingQRImage> {
        auto f = weak.lock();
        if (!f) return std::nullopt;
        return f->pairingQRImage(points);
    };
    ops.continuousNowNs = [weak]() -> std::uint64_t {
        auto f = weak.lock();
        return f ? f->continuousNow() : 0;
    };
    return ops;
}

panes::PairingFacts PairingOperations::facts(double points) const {
    panes::PairingFacts f;
    f.qrShown = qrShown && qrShown();
    // The order matters: a hidden code is never asked for its image, and an empty slot counts as
    // false instead of being called.
    f.hasImage = f.qrShown && image && image(points).has_value();
    f.hasURL = hasURL && hasURL();
    return f;
}

void PairingOperations::retry(MacAppModel& model) const {
    if (stopServer) stopServer();
    // Cleared between the stop and the start, so that a failure marked while the server starts is
    // not wiped out again.
    model.set(&ModelState::pairingUnavailable, false);
    model.setPairingAutoRetried(false);
    if (startServer) startServer();
}

void PairingOperations::showQRAgain(MacAppModel& model) const {
    model.set(&ModelState::pairingWatch, std::optional<PairingWatch>{});
    if (dropWatch) dropWatch();
}

std::optional<CountdownLine> countdownLine(std::optional<std::uint64_t> hideAtNs,
                                           std::uint64_t nowNs) {
    // The text and the offer of another minute come from the same remaining time, so they cannot
    // disagree within one line.
    const auto left = QRRevealCountdown::remaining(hideAtNs, nowNs);
    if (!left) return std::nullopt;
    CountdownLine line;
    line.text = fmt::format("あと {} 秒で隠れます", QRRevealCountdown::displaySeconds(*left));
    line.offersMinute = QRRevealCountdown::offersExtension(*left);
    return line;
}

std::string receiverDisplayName(const ModelState& state, const std::string& fallback) {
    const auto* peer = state.phase.peer();
    if (!peer) return fallback;
    return panel::phoneDisplayName(state, *peer);
}

namespace {

// A name from outside inside a phrase-marked sentence: its marks stay literal.
std::string busySentence(const std::string& name) {
    return "いまは|「" + PhraseText::escapeOutsideText(name) +
           "」に|表示しています。|新しい iPhone は、|この接続を|切ると|つながります。";
}

}  // namespace

std::vector<std::string> pairingBusyNotes(const ModelState& state, bool hostsLackIPv4) {
    // Both notes can apply at once, the busy one first; with neither the list is empty and no note
    // is drawn.
    std::vector<std::string> notes;
    if (state.phase.is(PhaseKind::streaming))
        notes.push_back(busySentence(panel::phoneDisplayName(state, *state.phase.peer())));
    if (hostsLackIPv4)
        notes.push_back(localized(
            {"この Mac の|ネットワークの|アドレスは|私設の|アドレスでは|ありません。|iPhone "
             "の|Duvela を|最新にして、|Mac と|同じ|ネットワークで|読み取ってください。"}));
    return notes;
}

double hiddenQRSymbolSize(double side) {
    // The bound itself belongs to the small size: a side of 300 gets 30, a side of 301 gets 44.
    return side > 300 ? 44 : 30;
}

ProgressContent progressContent(const ModelState& state, const PairingProgress& progress,
                                double fontSize) {
    using K = PairingProgress::Kind;
    // Starts as a spinner over phrase-marked secondary text with no button. Each case below
    // changes only what differs, so a field added to the struct needs a default that suits all of
    // them.
    ProgressContent c;
    c.textSize = fontSize;
    const auto warning = [&c] {
        c.lead = ProgressContent::Lead::symbol;
        c.symbol = "exclamationmark.triangle";
        c.symbolSize = 26;
    };
    const auto phoneSymbol = [&c] {
        c.lead = ProgressContent::Lead::symbol;
        c.symbol = "iphone.gen3";
        c.symbolSize = 26;
    };
    const auto showAgain = [&c] {
        c.action = ProgressContent::Action::showQRAgain;
        c.actionTitle = localized({"QR をもう一度出す"});
        c.actionSymbol = "qrcode";
        c.actionWidth = 200;
    };
    const std::string name = PhraseText::escapeOutsideText(progress.name);
    switch (progress.kind) {
        case K::registered:
            c.text = "「" + name + "」を|登録しました。|つないでいます…";
            c.textPrimary = c.textEmphasised = true;
            break;
        case K::preparing:
            c.text = localized({"画面を用意しています…"});
            c.textPrimary = c.textEmphasised = true;
            // The text has no phrase marks, so the view draws it as a plain label instead of a
            // phrase widget.
            c.phrase = false;
            break;
        case K::connected:
            c.lead = ProgressContent::Lead::symbol;
            c.symbol = "checkmark.circle.fill";
            c.symbolSize = 34;
            c.symbolPrimary = true;
            c.text = localized({"つながりました"});
            c.textPrimary = c.textEmphasised = true;
            // The success line stands out by size as well: a font size of 13 gives 15 here.
            c.textSize = fontSize + 2;
            c.phrase = false;
            break;
        case K::stalled: {
            warning();
            // When a known blocker exists the sentence stays short, because the cards that follow
            // it explain the cause. Otherwise the text itself suggests looking at the phone and
            // the firewall.
            const bool blocked = panel::connectionBlocked(state);
            c.blockers = blocked;
            c.text = blocked ? localized({"iPhone が|つながりません。"})
                             : localized({"iPhone が|つながりません。|iPhone の|画面の|案内を|"
                                          "見てください。|Mac の|ファイアウォールが|Duvela "
                                          "を|止めていないかも|確かめてください。"});
            showAgain();
            break;
        }
        case K::failed: {
            warning();
            // A failure without details falls back to a default one, so the view still has a
            // message to show.
            const auto failure = progress.failure.value_or(EngineFailure{});
            c.text = panel::failureMessage(failure.kind, failure.detail);
            showAgain();
            break;
        }
        case K::busy:
            phoneSymbol();
            // The phone now on the display is named first, and the name stored in the progress
            // serves only when there is no current peer. It is passed unescaped because
            // `busySentence` escapes it; doing so twice would alter the name.
            c.text = busySentence(receiverDisplayName(state, progress.otherName));
            c.action = ProgressContent::Action::disconnect;
            c.actionTitle = localized({"接続を切る"});
            c.actionSymbol = "xmark.circle";
            c.actionWidth = 240;
            break;
        case K::declinedWhileBusy:
            phoneSymbol();
            c.text = localized(
                {"いまは|ほかの iPhone に|表示しているので、|続けて|登録できません。|表示を|"
                 "終えてから、|QR を|もう一度|読み取ってください。"});
            showAgain();
            break;
    }
    return c;
}

bool announcesHiddenQR(const ModelState& state, bool fromMenu) {
    // Quiet in one case out of four: asked from the menu while the window is among the viewers.
    // The window's own call passes false for `fromMenu` and is never silenced.
    return !(fromMenu &&
             state.pairingScreens.viewers.contains(std::string(PairingScreens::windowScreen)));
}

}  // namespace duvela::windows
