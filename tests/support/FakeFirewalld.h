// A stand-in firewalld: a private bus with the firewalld calls the firewall tool
// makes, answered from a state the test sets, served from a thread of the test. Tests point
// DBUS_SYSTEM_BUS_ADDRESS at `address()`. A stopped firewalld leaves the bus: its name has no
// owner until the state says it runs again.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PrivateBus.h"

namespace duvela::testing {

namespace fs = std::filesystem;

// What the fake firewalld answers.
struct FakeState {
    struct Zone {
        std::string target = "default";
        // Pairs of port and protocol, sent in that order.
        std::vector<std::pair<std::string, std::string>> ports;
        std::vector<std::string> services;
        std::vector<std::string> protocols;
        std::vector<std::string> rules;
        // What the zone is bound to; a zone bound to nothing is not active.
        std::vector<std::string> interfaces;
        std::vector<std::string> sources;
        bool denied = false;  // the call fails as an unauthorised one would
    };
    // A policy between zones; into the computer itself when the egress zones hold "HOST".
    struct Policy {
        // These defaults make a policy with no ingress zone that leads into the computer itself; a
        // test names the ingress zones it needs.
        std::string target = "CONTINUE";
        int priority = -1;
        std::vector<std::string> ingress = {};
        std::vector<std::string> egress = {"HOST"};
        std::vector<std::pair<std::string, std::string>> ports = {};
        std::vector<std::string> services = {};
        std::vector<std::string> protocols = {};
        std::vector<std::string> rules = {};
    };
    // The state's wish for the bus name; the serving thread acts on it in followState.
    bool onBus = true;
    std::string state = "RUNNING";
    bool panic = false;
    std::string defaultZone = "public";
    // The one zone at the start has no interfaces or sources, so the active listing is empty until
    // a test binds one.
    std::map<std::string, Zone> zones{{"public", {}}};
    // From a service's name to its pairs of port and protocol. A name that is not here is answered
    // with INVALID_SERVICE.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> services;
    std::map<std::string, Policy> policies;
};

// A private bus with a fake firewalld on it, served from a thread of this test.
class FakeFirewalld {
  public:
    // Connects, registers the three interfaces, takes the name and only then starts the serving
    // thread. A failure in connecting or in taking the name returns early with `ready_` false and
    // no thread, which a test can see through ready().
    explicit FakeFirewalld(const fs::path& folder) : bus(folder) {
        if (!bus.started() || sd_bus_new(&bus_) < 0 ||
            sd_bus_set_address(bus_, bus.address().c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        // In microseconds, so 20 seconds: the limit for blocking calls on this connection, such as
        // asking for the name.
        sd_bus_set_method_call_timeout(bus_, 20'000'000);
        // `this` is the userdata that each handler gets back and turns into the object through
        // self().
        sd_bus_add_object_vtable(bus_, nullptr, path, service, mainTable, this);
        sd_bus_add_object_vtable(bus_, nullptr, path, zoneInterface, zoneTable, this);
        sd_bus_add_object_vtable(bus_, nullptr, path, policyInterface, policyTable, this);
        // Asked for after the tables are in place, so a client that sees the name owned also finds
        // the objects behind it.
        if (sd_bus_request_name(bus_, service, 0) < 0) return;
        // Set without the lock, as no second thread exists yet; starting the thread makes both
        // values visible to it.
        onBus_ = true;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                // Each round first brings the name in line with the state, then handles all that
                // is queued, then sleeps.
                followState();
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // At most 50 ms, less when a message arrives. This bounds how long a new state or
                // the stop flag goes unnoticed on a quiet bus.
                sd_bus_wait(bus_, 50'000);
            }
        });
    }

    ~FakeFirewalld() {
        // The order matters: the thread uses the connection until it is joined, so the connection
        // is closed only afterwards. There is no thread to join when the constructor returned
        // early.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return bus.address(); }
    // Returns once the name is owned or released as the state says.
    void set(FakeState state) {
        std::unique_lock lock(mutex_);
        // Copied out first because the next line moves the state away, and the wait below still
        // needs the value.
        const bool onBus = state.onBus;
        state_ = std::move(state);
        // Waiting releases the mutex, so the serving thread can read the new state and report
        // back. It returns at once when the name already stands as wanted, or when the fake never
        // became ready and no thread would ever answer. After a minute it gives up without telling
        // the caller.
        changed_.wait_for(lock, std::chrono::minutes(1),
                          [&] { return !ready_ || onBus_ == onBus; });
    }

  private:
    static constexpr const char* service = "org.fedoraproject.FirewallD1";
    static constexpr const char* path = "/org/fedoraproject/FirewallD1";
    static constexpr const char* zoneInterface = "org.fedoraproject.FirewallD1.zone";
    static constexpr const char* policyInterface = "org.fedoraproject.FirewallD1.policy";

    static FakeFirewalld& self(void* userdata) { return *static_cast<FakeFirewalld*>(userdata); }

    // On the serving thread, the only one that uses the bus.
    void followState() {
        // Taken before the lock below, since snapshot() locks the same mutex, which is not
        // recursive.
        const bool wanted = snapshot().onBus;
        bool owned;
        {
            std::lock_guard lock(mutex_);
            owned = onBus_;
        }
        if (wanted == owned) return;
        // Done without holding the mutex: this call waits for the bus, and set() should not be
        // blocked meanwhile.
        const int r =
            wanted ? sd_bus_request_name(bus_, service, 0) : sd_bus_release_name(bus_, service);
        std::lock_guard lock(mutex_);
        // On failure `onBus_` keeps its old value, so the next round finds the same difference and
        // tries again.
        if (r >= 0) onBus_ = wanted;
        changed_.notify_all();
    }
    // A full copy, so a handler builds its whole reply from one state even if the test calls set()
    // in the middle of it.
    FakeState snapshot() {
        std::lock_guard lock(mutex_);
        return state_;
    }

    static int getState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
        // A property getter only appends to the reply it is given; the method handlers below send
        // their own.
        return sd_bus_message_append(reply, "s", self(userdata).snapshot().state.c_str());
    }
    static int queryPanicMode(sd_bus_message* m, void* userdata, sd_bus_error*) {
        // Type "b" is read from the variable arguments as an int, hence the explicit 1 or 0.
        return sd_bus_reply_method_return(m, "b", self(userdata).snapshot().panic ? 1 : 0);
    }
    static int getDefaultZone(sd_bus_message* m, void* userdata, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "s", self(userdata).snapshot().defaultZone.c_str());
    }
    using Bindings = std::vector<std::pair<const char*, const std::vector<std::string>*>>;

    // Sends a reply whose body `write` appends inside a container of this signature.
    template <typename Write>
    static int reply(sd_bus_message* m, const char* container, Write write) {
        sd_bus_message* out = nullptr;
        sd_bus_message_new_method_return(m, &out);
        // With the container "{sv}" the body becomes "a{sv}". `write` has to append whole elements
        // of that type, or none for an empty array.
        sd_bus_message_open_container(out, 'a', container);
        write(out);
        sd_bus_message_close_container(out);
        // A null bus means the one the message belongs to. The result goes back through the
        // handler, where a negative value tells sd-bus that the call failed.
        const int r = sd_bus_send(nullptr, out, nullptr);
        // Drops only this function's reference; sd-bus holds its own while the message is queued.
        sd_bus_message_unref(out);
        return r;
    }
    // One name's bindings (interfaces, sources; ingress and egress zones) in the active listing:
    // as firewalld does, only the kinds the name has, where `onlyFilled`.
    static void appendActive(sd_bus_message* out, const std::string& name, const Bindings& bindings,
                             bool onlyFilled) {
        // For a zone "public" with the interface "eth0" and no sources, `onlyFilled` gives
        // "public" with the single key "interfaces" holding ["eth0"]; without it, "sources" would
        // follow with an empty array.
        sd_bus_message_open_container(out, 'e', "sa{sas}");
        sd_bus_message_append(out, "s", name.c_str());
        sd_bus_message_open_container(out, 'a', "{sas}");
        for (const auto& [key, list] : bindings) {
            if (onlyFilled && list->empty()) continue;
            sd_bus_message_open_container(out, 'e', "sas");
            sd_bus_message_append(out, "s", key);
            sd_bus_message_open_container(out, 'a', "s");
            for (const auto& item : *list) sd_bus_message_append(out, "s", item.c_str());
            // Containers close in the reverse order of opening: the list, its entry, then after
            // the loop the inner dictionary and the name's own entry.
            sd_bus_message_close_container(out);
            sd_bus_message_close_container(out);
        }
        sd_bus_message_close_container(out);
        sd_bus_message_close_container(out);
    }
    // One entry of a settings dictionary; `value` appends the key and its variant.
    template <typename Value>
    static void entry(sd_bus_message* out, Value value) {
        // `value` must append exactly one string and one variant, as the entry's type "sv"
        // demands.
        sd_bus_message_open_container(out, 'e', "sv");
        value();
        sd_bus_message_close_container(out);
    }
    static void appendPorts(sd_bus_message* out,
                            const std::vector<std::pair<std::string, std::string>>& ports) {
        entry(out, [&] {
            sd_bus_message_append(out, "s", "ports");
            // The variant is opened by hand because the number of ports is known only at run time.
            // No ports still gives the key, with an empty array.
            sd_bus_message_open_container(out, 'v', "a(ss)");
            sd_bus_message_open_container(out, 'a', "(ss)");
            for (const auto& [port, protocol] : ports)
                sd_bus_message_append(out, "(ss)", port.c_str(), protocol.c_str());
            sd_bus_message_close_container(out);
            sd_bus_message_close_container(out);
        });
    }
    static void appendList(sd_bus_message* out, const char* key,
                           const std::vector<std::string>& list) {
        // Same shape as appendPorts, with plain strings as elements; an empty list is sent as an
        // empty array under its key.
        entry(out, [&] {
            sd_bus_message_append(out, "s", key);
            sd_bus_message_open_container(out, 'v', "as");
            sd_bus_message_open_container(out, 'a', "s");
            for (const auto& item : list) sd_bus_message_append(out, "s", item.c_str());
            sd_bus_message_close_container(out);
            sd_bus_message_close_container(out);
        });
    }
    static int getActiveZones(sd_bus_message* m, void* userdata, sd_bus_error*) {
        // Kept in a local because the bindings below are pointers into its lists, which must live
        // until the reply is sent.
        const auto state = self(userdata).snapshot();
        return reply(m, "{sa{sas}}", [&](sd_bus_message* out) {
            // Zones bound to nothing are skipped here, yet getZoneSettings2 still answers for them
            // by name.
            for (const auto& [name, zone] : state.zones)
                if (!zone.interfaces.empty() || !zone.sources.empty())
                    appendActive(out, name,
                                 {{"interfaces", &zone.interfaces}, {"sources", &zone.sources}},
                                 true);
        });
    }
    static int getZoneSettings2(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        const char* name = nullptr;
        // The text belongs to the message `m` and is not freed here. `name` stays null if the read
        // fails, which the lookup turns into an empty name.
        sd_bus_message_read(m, "s", &name);
        const auto state = self(userdata).snapshot();
        const auto it = state.zones.find(name ? name : "");
        // sd_bus_error_set returns a negative number for a set error, and returning that makes
        // sd-bus send the error as the reply.
        if (it == state.zones.end())
            return sd_bus_error_set(error, "org.fedoraproject.FirewallD1.Exception",
                                    "INVALID_ZONE");
        // Checked after the lookup, so only a zone that exists can be denied; an unknown one gets
        // INVALID_ZONE.
        if (it->second.denied)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not authorised");
        const auto& zone = it->second;
        return reply(m, "{sv}", [&](sd_bus_message* out) {
            entry(out, [&] { sd_bus_message_append(out, "sv", "version", "s", ""); });
            entry(out,
                  [&] { sd_bus_message_append(out, "sv", "target", "s", zone.target.c_str()); });
            appendPorts(out, zone.ports);
            appendList(out, "services", zone.services);
            appendList(out, "protocols", zone.protocols);
            // Zones send their rules under "rules_str", policies under "rich_rules".
            appendList(out, "rules_str", zone.rules);
            // Fixed to false; the state has no field for it.
            entry(out, [&] { sd_bus_message_append(out, "sv", "masquerade", "b", 0); });
        });
    }
    static int getActivePolicies(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const auto state = self(userdata).snapshot();
        return reply(m, "{sa{sas}}", [&](sd_bus_message* out) {
            // Every policy is listed, bound or not, with both keys present. One with the default
            // zones shows an empty "ingress_zones" and "egress_zones" holding "HOST".
            for (const auto& [name, policy] : state.policies)
                appendActive(out, name,
                             {{"ingress_zones", &policy.ingress}, {"egress_zones", &policy.egress}},
                             false);
        });
    }
    static int getPolicySettings(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        const auto state = self(userdata).snapshot();
        const auto it = state.policies.find(name ? name : "");
        if (it == state.policies.end())
            return sd_bus_error_set(error, "org.fedoraproject.FirewallD1.Exception",
                                    "INVALID_POLICY");
        const FakeState::Policy& policy = it->second;
        return reply(m, "{sv}", [&](sd_bus_message* out) {
            entry(out,
                  [&] { sd_bus_message_append(out, "sv", "target", "s", policy.target.c_str()); });
            entry(out, [&] { sd_bus_message_append(out, "sv", "priority", "i", policy.priority); });
            // The pairs hold pointers into `state`, so the lists are not copied again for the
            // loop.
            for (const auto& [key, list] : {std::pair{"ingress_zones", &policy.ingress},
                                            std::pair{"egress_zones", &policy.egress},
                                            std::pair{"services", &policy.services},
                                            std::pair{"protocols", &policy.protocols},
                                            std::pair{"rich_rules", &policy.rules}})
                appendList(out, key, *list);
            appendPorts(out, policy.ports);
        });
    }
    static int getServiceSettings2(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        const auto state = self(userdata).snapshot();
        const auto it = state.services.find(name ? name : "");
        if (it == state.services.end())
            return sd_bus_error_set(error, "org.fedoraproject.FirewallD1.Exception",
                                    "INVALID_SERVICE");
        // Only the ports are sent for a service. The iterator points into the local `state`, which
        // outlives the reply.
        return reply(m, "{sv}", [&](sd_bus_message* out) { appendPorts(out, it->second); });
    }

    // sd-bus keeps using these tables after registration, so they are static. The signatures must
    // agree with the handlers: "s" is the one name a handler reads, and the result type is what
    // reply() builds. The zero offsets leave the userdata pointer unchanged.
    static inline const sd_bus_vtable mainTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("state", "s", getState, 0, 0),
        SD_BUS_METHOD("queryPanicMode", "", "b", queryPanicMode, 0),
        SD_BUS_METHOD("getDefaultZone", "", "s", getDefaultZone, 0),
        SD_BUS_METHOD("getServiceSettings2", "s", "a{sv}", getServiceSettings2, 0),
        SD_BUS_VTABLE_END,
    };
    static inline const sd_bus_vtable policyTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("getActivePolicies", "", "a{sa{sas}}", getActivePolicies, 0),
        SD_BUS_METHOD("getPolicySettings", "s", "a{sv}", getPolicySettings, 0),
        SD_BUS_VTABLE_END,
    };
    static inline const sd_bus_vtable zoneTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("getActiveZones", "", "a{sa{sas}}", getActiveZones, 0),
        SD_BUS_METHOD("getZoneSettings2", "s", "a{sv}", getZoneSettings2, 0),
        SD_BUS_VTABLE_END,
    };

    // Declared before the connection and the thread, so it is started first and destroyed last,
    // after the destructor's body has closed the connection.
    PrivateBus bus;
    // Belongs to the serving thread from its start until it is joined; only the constructor and
    // destructor touch it outside that time.
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    // Atomic because the destructor sets it while the thread reads it without the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards `state_` and `onBus_` once the thread runs.
    std::mutex mutex_;
    std::condition_variable changed_;
    FakeState state_;
    // Whether the name is owned now, as against `state_.onBus`, which says whether it should be.
    // The two differ between a set() and the thread's next successful round.
    bool onBus_ = false;
};

}  // namespace duvela::testing
