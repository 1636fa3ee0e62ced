// Advertisement of one DNS-SD service (the listener's Bonjour service): name, type, port and TXT
// record, with later TXT updates and the name actually registered after a conflict. Owned by the
// server that advertises; events are delivered on the queue given at creation. A daemon that is
// absent or restarts is survived: the advertiser reports it, keeps the service and registers it
// again when the daemon is back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

// TXT entries in the order they are set; each becomes one "key=value" string.
using TXTRecord = std::vector<std::pair<std::string, std::string>>;

struct ServiceRecord {
    std::string name;
    std::string type;  // e.g. "_duvela._tcp"
    std::uint16_t port = 0;
    std::optional<TXTRecord> txt;  // absent: the service has no TXT record
    bool operator==(const ServiceRecord&) const = default;
};

class ServiceAdvertiser {
  public:
    struct Event {
        enum class Kind {
            registered,         // `name` is the name now registered
            daemonUnavailable,  // advertising waits for the daemon; `detail` says why
            failed,             // the daemon refused the service; `detail` says why
        };
        Kind kind;
        std::string name;
        std::string detail;
    };
    using EventHandler = std::function<void(const Event&)>;

    virtual ~ServiceAdvertiser() = default;
    virtual void setEventHandler(EventHandler handler) = 0;
    // Starts advertising, or replaces what is advertised. A record that differs only in its TXT
    // record updates the TXT record of the registered service in place.
    virtual void advertise(ServiceRecord record) = 0;
    virtual void stop() = 0;
    virtual std::optional<std::string> registeredName() const = 0;
};

// The system's advertiser (Avahi). Events are posted to `queue`.
std::shared_ptr<ServiceAdvertiser> makeServiceAdvertiser(std::shared_ptr<Queue> queue);

// The test double: records what was advertised; the test decides what the "daemon" answers.
class RecordingServiceAdvertiser final : public ServiceAdvertiser {
  public:
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void advertise(ServiceRecord record) override { advertised.push_back(std::move(record)); }
    void stop() override { stopped = true; }
    std::optional<std::string> registeredName() const override { return registered; }

    // Reports a registration under `name` (for example another name after a conflict).
    void completeRegistration(const std::string& name) {
        registered = name;
        if (handler_) handler_(Event{Event::Kind::registered, name, {}});
    }
    void report(Event event) {
        if (handler_) handler_(event);
    }

    std::vector<ServiceRecord> advertised;
    bool stopped = false;
    std::optional<std::string> registered;

  private:
    EventHandler handler_;
};

}  // namespace duvela::platform
