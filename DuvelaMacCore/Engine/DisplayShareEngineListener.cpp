// The stream server's reports about its listeners: a failure moves the server once to ports the
// system chooses or stops the engine with a listen failure; a local-network denial is shown only
// after it lasted 3 s.
#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

void DisplayShareEngine::handleListenerFailure(const std::shared_ptr<StreamServer>& reporting,
                                               const std::string& kind, const std::string& text,
                                               const std::string& shownText) {
    if (!server_) return;
    const bool fixedPorts = options_.tcpPort != 0 || options_.udpPort != 0;
    const auto action = listenerFailureAction(reporting && reporting == server_, kind, fixedPorts,
                                              usedFallbackPort_, chain_ != nullptr);
    if (action == ListenerFailureAction::ignore) {
        log("engine_listener_failure_stale",
            {{"kind", kind}, {"reason", LogText::clip(text, 200)}});
        return;
    }
    if (action == ListenerFailureAction::fallback) {
        usedFallbackPort_ = true;
        log("engine_port_fallback", {{"port", static_cast<std::int64_t>(options_.tcpPort)},
                                     {"kind", kind},
                                     {"reason", text}});
        std::exchange(server_, nullptr)->stop(std::string(DisconnectMessage::macStopped));
        auto restarted = startServer(0);
        if (restarted) return;
        log("engine_start_failed", {{"error", restarted.error().description()}});
    }
    // The server that failed is gone either way; the shutdown acts only while nothing newer
    // replaced it.
    const auto failure = Failure::listenerFailed(shownText);
    const auto generation = generation_;
    const std::weak_ptr<StreamServer> failed = reporting;
    onMain([failure, generation, failed](DisplayShareEngine& e) {
        if (e.generation_ != generation) return;
        if (e.server_ && e.server_ != failed.lock()) return;
        e.stopAll(std::string(DisconnectMessage::macStopped), [weak = e.weak_from_this(), failure] {
            if (auto self = weak.lock()) self->setPhase(Phase::failed(failure));
        });
    });
}

void DisplayShareEngine::setLocalNetworkDenied(bool denied) {
    if (!denied) {
        cancel(policyDeniedTask_);
        if (live_.localNetworkDenied) {
            live_.localNetworkDenied = false;
            notifyChange();
        }
        return;
    }
    if (policyDeniedTask_ || live_.localNetworkDenied) return;
    policyDeniedTask_ = std::make_shared<DelayedTask>();
    after(3.0, policyDeniedTask_,
          [weakTask = std::weak_ptr<DelayedTask>(policyDeniedTask_)](DisplayShareEngine& e) {
              auto task = weakTask.lock();
              if (!task || task->cancelled) return;
              e.policyDeniedTask_.reset();
              e.live_.localNetworkDenied = true;
              e.log("engine_local_network_denied");
              e.notifyChange();
          });
}

}  // namespace duvela
