/*
 * Records a problem code in the log and on screen, then leaves two callbacks behind, the phone's
 * answer and the clearing timer. Both hold only a weak pointer, so neither keeps the mark alive.
 */
#include "Duvela/Support/ProblemMark.h"

#include "DuvelaMacCore/Checks/ReportLogDigest.h"

namespace duvela {

std::shared_ptr<ProblemMark> ProblemMark::make(Services services) {
    return std::shared_ptr<ProblemMark>(new ProblemMark(std::move(services)));
}

void ProblemMark::setShown(std::optional<std::string> code) {
    // Copied before the move below, and set first so that a callback reading shown() finds the new
    // code.
    shown_ = code;
    if (services_.setShown) services_.setShown(std::move(code));
}

void ProblemMark::markProblem() {
    const std::string code =
        services_.newCode ? services_.newCode() : ReportLogDigest::newProblemCode();
    if (services_.logger)
        services_.logger->log(
            ReportLogDigest::problemMarkEvent,
            {{"code", code}, {"phase", services_.phaseName ? services_.phaseName() : ""}});
    setShown(code);
    // Reset before sending, so a confirmation that arrives at once is not overwritten.
    if (services_.setSentToPhone) services_.setSentToPhone(false);
    if (services_.announce) services_.announce("問題の時刻を記録しました。照合番号 " + code);
    std::weak_ptr<ProblemMark> weak = weak_from_this();
    if (services_.sendToPhone) {
        services_.sendToPhone(code, [weak, code](bool sent) {
            auto self = weak.lock();
            // Once the timer has emptied shown_, a confirmation of that code is ignored too.
            if (sent && self && self->shown_ == code && self->services_.setSentToPhone)
                self->services_.setSentToPhone(true);
        });
    }
    // Marks at 0 s and 5 s clear at 13 s, not 8 s.
    clear_.cancel();
    clear_ = services_.main->postAfter(shownNs, [weak] {
        if (auto self = weak.lock()) self->setShown(std::nullopt);
    });
}

}  // namespace duvela
