// The pairing screens, the QR code and the three tasks that act on a running pairing by
// themselves: the watchdog, the QR hide watcher and the token rotation. Each task re-checks after
// every wait that what it watches (the server, the reveal generation) is still current.
#include <time.h>

#include "Duvela/Pairing/PairingFlow.h"

namespace duvela {

namespace {

// Timers and clock readings are in whole nanoseconds: 2.5 seconds becomes 2500000000. The argument
// must not be negative, since such a value has no unsigned form.
std::uint64_t nsOf(double seconds) {
    return static_cast<std::uint64_t>(seconds * 1e9);
}

}  // namespace

// The boot-time clock keeps counting while the machine is suspended and does not jump when the
// wall clock is set, so a pairing also ages during sleep. Seconds and nanoseconds are joined into
// one number: 5 s and 250 ns give 5000000250.
std::uint64_t PairingFlow::continuousNowNs() const {
    if (services_.continuousNowNs) return services_.continuousNowNs();
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// MARK: watchers

bool PairingFlow::pairingScreenVisible() const {
    auto m = model();
    if (!m) return false;
    if (m->isDemo()) return true;
    // Being listed as a viewer is not enough. The window must also be reported visible, and the
    // menu needs showPairing and a visible panel. A service callback that is not set counts as not
    // visible.
    const auto& viewers = m->state().pairingScreens.viewers;
    bool visible = false;
    if (viewers.contains(std::string(PairingScreens::windowScreen)))
        visible = services_.windowVisible && services_.windowVisible();
    if (viewers.contains(std::string(menuScreen)) && m->state().showPairing &&
        services_.menuPanelVisible && services_.menuPanelVisible())
        return true;
    return visible;
}

// One beat of the watchdog, with three ways on. A stale or replaced server ends the chain without
// a new timer. A visible screen either expires the pairing by age or posts the next beat. An
// unseen screen closes all pairing screens.
void PairingFlow::watchdogWake(std::weak_ptr<PairingServer> weakServer, std::uint64_t startNs) {
    auto m = model();
    auto server = weakServer.lock();
    if (!m || !server || server_ != server) return;
    if (pairingScreenVisible()) {
        // startNs is handed unchanged from beat to beat, so the age counts from the server's
        // start. It is tested only when the watchdog wakes, so expiry can come up to about one
        // watchdog period after the lifetime has run out.
        if (continuousNowNs() - startNs >= nsOf(pairingLifetimeS)) {
            expirePairing("lifetime");
            return;
        }
        std::weak_ptr<PairingFlow> weak = weak_from_this();
        watchdog_ = m->mainQueue()->postAfter(nsOf(watchdogPeriodS), [weak, weakServer, startNs] {
            if (auto flow = weak.lock()) flow->watchdogWake(weakServer, startNs);
        });
        return;
    }
    log("pairing_closed_unnoticed");
    updatePairingScreens([](PairingScreens& screens) { return screens.closeAll(); });
}

// Plans a fresh token once the QR code has been hidden. The current reveal generation travels with
// the timer, so that a later reveal makes the planned rotation void.
void PairingFlow::scheduleTokenRotation() {
    tokenRotate_.cancel();
    auto m = model();
    if (!m || m->isDemo() || !server_) return;
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    std::weak_ptr<PairingServer> weakServer = server_;
    const auto generation = m->state().pairingScreens.revealGeneration;
    tokenRotate_ = m->mainQueue()->postAfter(nsOf(rotationFirstS), [weak, weakServer, generation] {
        if (auto flow = weak.lock()) flow->rotationAttempt(weakServer, generation, 1);
    });
}

void PairingFlow::rotationAttempt(std::weak_ptr<PairingServer> weakServer, std::int64_t generation,
                                  int attempt) {
    auto m = model();
    auto server = weakServer.lock();
    if (!m || !server || server_ != server) return;
    const auto& screens = m->state().pairingScreens;
    // Rotation makes sense only while the code is still hidden, no newer reveal has happened and a
    // screen is still open. Otherwise the chain ends here without a retry.
    const bool waiting =
        !screens.qrShown && screens.revealGeneration == generation && !screens.viewers.empty();
    if (!waiting) return;
    // A server that is busy, or a grant not yet confirmed, must not have its server pulled away,
    // so the attempt is put off instead. Stopping comes first because startPairingServer returns
    // at once while server_ is set.
    if (!server->isBusy() && m->state().pendingGrants.empty()) {
        log("pairing_token_refreshed", {{"after", "hidden"}});
        stopPairingServer();
        startPairingServer();
        return;
    }
    // Attempts count from 1. If rotationAttempts were 3, attempts 1 and 2 would each post another
    // and attempt 3 would give up, leaving the token as it is.
    if (attempt >= rotationAttempts) return;
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    tokenRotate_ =
        m->mainQueue()->postAfter(nsOf(rotationPeriodS), [weak, weakServer, generation, attempt] {
            if (auto flow = weak.lock()) flow->rotationAttempt(weakServer, generation, attempt + 1);
        });
}

// MARK: screens and the QR code

void PairingFlow::updatePairingScreens(
    const std::function<PairingScreens::Effects(PairingScreens&)>& change) {
    auto m = model();
    if (!m) return;
    // The change works on a copy, which is stored before its effects run. The order matters:
    // startPairingServer reads the viewers and the expired flag from the model, and would
    // otherwise decide on the old screens.
    auto screens = m->state().pairingScreens;
    const auto effects = change(screens);
    m->set(&ModelState::pairingScreens, screens);
    applyPairingScreenEffects(effects);
}

void PairingFlow::openPairingScreen(const std::string& viewer) {
    updatePairingScreens([&](PairingScreens& screens) { return screens.open(viewer); });
}

void PairingFlow::closePairingScreen(const std::string& viewer) {
    updatePairingScreens([&](PairingScreens& screens) { return screens.close(viewer); });
}

bool PairingFlow::pairingQRVisible() const {
    auto m = model();
    if (!m) return false;
    if (m->state().pairingScreens.qrShown) return true;
    // A demo counts as showing its code without any reveal, unless its demo name ends in
    // "-hidden".
    return m->isDemo() && !m->demo()->ends_with("-hidden");
}

// Gives nothing while there is no ticket, which includes the time between the server's start and
// its ready report, when the port is not yet known.
std::optional<PairingQRImage> PairingFlow::pairingQRImage(double points) {
    const auto ticket = currentPairingTicket();
    if (!ticket) return std::nullopt;
    const auto url = ticket->url();
    if (url.empty()) return std::nullopt;
    return PairingQRImage::make(url, points);
}

bool PairingFlow::hasPairingURL() {
    const auto ticket = currentPairingTicket();
    return ticket && !ticket->url().empty();
}

// Shows the code for qrShownS seconds. A pending rotation is cancelled first, so the token does
// not change under a code that someone is about to scan.
void PairingFlow::revealPairingQR() {
    auto m = model();
    if (!m) return;
    tokenRotate_.cancel();
    auto screens = m->state().pairingScreens;
    const auto generation = screens.reveal(continuousNowNs(), nsOf(qrShownS));
    m->set(&ModelState::pairingScreens, screens);
    log("pairing_qr_revealed");
    qrHide_.cancel();
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    qrHide_ = m->mainQueue()->postAfter(nsOf(qrShownS), [weak, generation] {
        auto flow = weak.lock();
        auto model = flow ? flow->model() : nullptr;
        if (!model) return;
        auto current = model->state().pairingScreens;
        // The generation ties this timer to its own reveal, and the clock is read again at this
        // point. If nothing was hidden the callback ends without a log line or a rotation.
        const bool hid = current.hideIfDue(generation, flow->continuousNowNs());
        model->set(&ModelState::pairingScreens, current);
        if (!hid) return;
        flow->log("pairing_qr_hidden", {{"reason", "timeout"}});
        flow->scheduleTokenRotation();
    });
}

void PairingFlow::hidePairingQR() {
    auto m = model();
    if (!m) return;
    qrHide_.cancel();
    auto screens = m->state().pairingScreens;
    const bool wasShown = screens.hide();
    m->set(&ModelState::pairingScreens, screens);
    // Only a code that was really showing leads to a rotation, so hiding twice in a row does not
    // push the planned one back.
    if (!wasShown) return;
    log("pairing_qr_hidden", {{"reason", "hidden"}});
    scheduleTokenRotation();
}

void PairingFlow::renewExpiredPairing() {
    auto m = model();
    if (!m) return;
    auto screens = m->state().pairingScreens;
    // The flag has to be cleared in the model before the start below, because startPairingServer
    // refuses to run while it is set.
    screens.expired = false;
    m->set(&ModelState::pairingScreens, screens);
    m->set(&ModelState::pairingWatch, std::optional<PairingWatch>{});
    progressTimeout_.cancel();
    startPairingServer();
}

// True only when there are hosts and none of them is private. With two hosts, one private and one
// not, the answer is false, as it is for an empty list or a demo.
bool PairingFlow::pairingAddressNotPrivate() const {
    auto m = model();
    if (!m || m->isDemo()) return false;
    const auto hosts = ticketHostList();
    if (hosts.empty()) return false;
    for (const auto& host : hosts)
        if (PairingTicket::isPrivateAddress(host)) return false;
    return true;
}

}  // namespace duvela
