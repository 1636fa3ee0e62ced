/*
 * Asks firewalld over the system bus for its runtime state and turns the answers into
 * FirewallFacts. readFirewalld opens the connection, checks that the daemon is present and
 * running, then has Firewalld gather panic mode, zones, policies and settings; judge and
 * decidingZone evaluate the resulting Configuration for the two ports. The read helpers advance a
 * message's read position, so a value must be consumed in full before its container is left. What
 * cannot be read becomes an empty optional. The Configuration calls back into Firewalld for
 * service settings, so the Firewalld object and the bus must outlive it.
 */
#include "Platform/Firewall/LinuxFirewalld.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <systemd/sd-bus.h>

#include <bit>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Firewall/FirewalldRules.h"

namespace duvela::platform {

namespace {

constexpr const char* service = "org.fedoraproject.FirewallD1";
constexpr const char* path = "/org/fedoraproject/FirewallD1";
constexpr const char* zoneInterface = "org.fedoraproject.FirewallD1.zone";
constexpr const char* policyInterface = "org.fedoraproject.FirewallD1.policy";
// The firewall check ends the tool at its own deadline; this only bounds a run by hand.
constexpr std::uint64_t callTimeoutUs = 10'000'000;

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Owns the message and error of one call. Strings read from the message point into it, so they
// must be copied before the Reply goes out of scope.
struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

using firewalld::PortList;
using firewalld::Settings;

// Appends to `out` rather than replacing it. The library hands over both the array and its
// strings, so each string is freed after copying and the array last; the loop also accepts a null
// array.
int readStrv(sd_bus_message* m, std::vector<std::string>& out) {
    char** strv = nullptr;
    const int r = sd_bus_message_read_strv(m, &strv);
    if (r < 0) return r;
    for (char** s = strv; s && *s; ++s) {
        out.emplace_back(*s);
        free(*s);
    }
    free(strv);
    return r;
}

// Appends (port, protocol) pairs, both kept as text. The read returns 0 at the end of the array
// and a negative value on failure, which is why r is checked again after the loop.
int readPorts(sd_bus_message* m, PortList& out) {
    int r = sd_bus_message_enter_container(m, 'a', "(ss)");
    if (r < 0) return r;
    const char* port = nullptr;
    const char* protocol = nullptr;
    while ((r = sd_bus_message_read(m, "(ss)", &port, &protocol)) > 0)
        out.emplace_back(port, protocol);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int readStringMap(sd_bus_message* m, std::map<std::string, std::string>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{ss}");
    if (r < 0) return r;
    const char* key = nullptr;
    const char* value = nullptr;
    while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) out[key] = value;
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// One member of a settings dictionary whose value is of `type`, read by `read`.
template <typename Read>
int readVariant(sd_bus_message* m, const char* type, Read read) {
    // Entering fails when the variant holds another type than `type`, so `read` runs only on the
    // signature it expects. It must read the whole value, or leaving the container fails.
    int r = sd_bus_message_enter_container(m, 'v', type);
    if (r < 0) return r;
    if ((r = read()) < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The members of an a{sv} settings dictionary (a zone's, a policy's or a service's) that matter
// here; a zone's rich rules are "rules_str", a policy's "rich_rules".
int readSettings(sd_bus_message* m, Settings& settings) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Each pass enters one key and value pair and must leave it again before the next can be
    // entered. The loop ends with 0 after the last pair; a negative result fails the whole
    // dictionary.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const std::string_view name = key;
        // Maps each string-list member to the field it fills. Both rich rule spellings lead to the
        // same vector, so the code after this need not know whether a zone or a policy was read.
        const std::map<std::string_view, std::vector<std::string>*> lists{
            {"services", &settings.services},   {"protocols", &settings.protocols},
            {"rules_str", &settings.richRules}, {"rich_rules", &settings.richRules},
            {"includes", &settings.includes},
        };
        if (name == "target") {
            const char* target = nullptr;
            // A variant that does not hold a string makes this read fail, and with it the whole of
            // readSettings; the target is then left untouched.
            r = sd_bus_message_read(m, "v", "s", &target);
            if (r >= 0 && target) settings.target = target;
        } else if (name == "priority") {
            r = sd_bus_message_read(m, "v", "i", &settings.priority);
        } else if (name == "ports" || name == "source_ports") {
            PortList& ports = name == "ports" ? settings.ports : settings.sourcePorts;
            r = readVariant(m, "a(ss)", [&] { return readPorts(m, ports); });
        } else if (const auto list = lists.find(name); list != lists.end()) {
            r = readVariant(m, "as", [&] { return readStrv(m, *list->second); });
        } else if (name == "destination") {
            r = readVariant(m, "a{ss}", [&] { return readStringMap(m, settings.destination); });
        } else {
            // Members not used here still have to be stepped over, since the pair cannot be left
            // while its value is unread.
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A list of what is active (zones or policies) with what each is bound to or joins:
// a{sa{sas}}, name → kind of binding → names.
using Bindings = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// All or nothing: a failure at any level returns nullopt, so callers never take a truncated list
// for a complete one. For example, a zone "home" with "interfaces" holding "eth0" becomes
// bindings["home"]["interfaces"] = {"eth0"}.
std::optional<Bindings> readBindings(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "{sa{sas}}") < 0) return std::nullopt;
    Bindings bindings;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sas}")) > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0 || !name) return std::nullopt;
        auto& kinds = bindings[name];
        if (sd_bus_message_enter_container(m, 'a', "{sas}") < 0) return std::nullopt;
        while ((r = sd_bus_message_enter_container(m, 'e', "sas")) > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0 || !key) return std::nullopt;
            if (readStrv(m, kinds[key]) < 0) return std::nullopt;
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
        }
        // Here r tells whether the inner loop ended normally. The first exit leaves the array of
        // binding kinds, the next one the pair for this name; the outer loop then sets r anew.
        if (r < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
        if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    }
    if (r < 0) return std::nullopt;
    return bindings;
}

// The IPv4 networks of the interface phones come in on, each with this computer's address.
std::vector<firewalld::Network> interfaceNetworks(const std::string& interface) {
    std::vector<firewalld::Network> networks;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return networks;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // Entries may come without an address, so the pointers are checked before use. An
        // interface with several IPv4 addresses has an entry for each, and each yields a network.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask ||
            interface != a->ifa_name)
            continue;
        const auto address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        const auto netmask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
        // Address and mask arrive in network byte order. The address is stored in host order, and
        // the prefix length is the number of set mask bits: 0xFFFFFF00 gives 24.
        networks.push_back({ntohl(address), std::popcount(ntohl(netmask))});
    }
    ::freeifaddrs(list);
    return networks;
}

class Firewalld {
  public:
    explicit Firewalld(sd_bus* bus) : bus_(bus) {}

    // Calls a method with one string argument, or with none when `name` is null. Use a fresh Reply
    // each time: a second call would overwrite the message pointer without releasing the first
    // message. On failure reply.error keeps the D-Bus error name, which configuration() examines.
    bool call(Reply& reply, const char* interface, const char* method, const char* name = nullptr) {
        const int r = name ? sd_bus_call_method(bus_, service, path, interface, method,
                                                &reply.error, &reply.message, "s", name)
                           : sd_bus_call_method(bus_, service, path, interface, method,
                                                &reply.error, &reply.message, nullptr);
        return r >= 0;
    }

    std::optional<bool> panicMode() {
        Reply reply;
        // sd-bus stores a D-Bus boolean as an int, so reading into a bool would write past it.
        int panic = 0;
        if (!call(reply, service, "queryPanicMode") ||
            sd_bus_message_read(reply.message, "b", &panic) < 0)
            return std::nullopt;
        return panic != 0;
    }

    std::optional<std::string> defaultZone() {
        Reply reply;
        const char* name = nullptr;
        if (!call(reply, service, "getDefaultZone") ||
            sd_bus_message_read(reply.message, "s", &name) < 0 || !name)
            return std::nullopt;
        // Copied because `name` points into the reply, which is released on return.
        return std::string(name);
    }

    // Fetches the settings of one zone, policy or service, as chosen by interface and method. A
    // failed call or an unreadable dictionary gives nullopt, never partly filled settings.
    std::optional<Settings> settings(const char* interface, const char* method,
                                     const std::string& name) {
        Reply reply;
        Settings settings;
        if (!call(reply, interface, method, name.c_str()) ||
            readSettings(reply.message, settings) < 0)
            return std::nullopt;
        return settings;
    }

    // The active zones with their bindings and settings, and the default zone's settings.
    std::optional<firewalld::Configuration> configuration() {
        firewalld::Configuration firewall;
        // The default zone, the active zones and their bindings are indispensable: if one is
        // missing there is no configuration at all. Settings that cannot be read only leave that
        // zone's `settings` empty.
        const auto fallback = defaultZone();
        Reply reply;
        if (!fallback || !call(reply, zoneInterface, "getActiveZones")) return std::nullopt;
        const auto active = readBindings(reply.message);
        if (!active) return std::nullopt;
        firewall.defaultZone = *fallback;
        // The binding copies each pair, as `active` is const, so the moves below empty the copy. A
        // kind the zone lacks is created empty by operator[].
        for (auto [name, kinds] : *active) {
            firewalld::Zone& zone = firewall.zones[name];
            zone.interfaces = std::move(kinds["interfaces"]);
            zone.sources = std::move(kinds["sources"]);
        }
        // Adds the default zone when it is not among the active ones, so that the loop below
        // fetches its settings too. An entry that already exists keeps its bindings.
        firewall.zones[*fallback];
        for (auto& [name, zone] : firewall.zones)
            zone.settings = settings(zoneInterface, "getZoneSettings2", name);

        Reply policies;
        if (call(policies, policyInterface, "getActivePolicies")) {
            const auto joined = readBindings(policies.message);
            if (!joined) return std::nullopt;
            // Each policy keeps the zones it joins even if its settings cannot be read; they are
            // then nullopt.
            for (auto [name, kinds] : *joined)
                firewall.policies[name] = {std::move(kinds["ingress_zones"]),
                                           std::move(kinds["egress_zones"]),
                                           settings(policyInterface, "getPolicySettings", name)};
        } else if (!sd_bus_error_has_names(&policies.error, SD_BUS_ERROR_UNKNOWN_METHOD,
                                           SD_BUS_ERROR_UNKNOWN_INTERFACE)) {
            // A firewalld older than policies has none; one that will not say has some unknown.
            return std::nullopt;
        }
        // Looks up service settings on demand, and at most once per name. A failed lookup is
        // cached as nullopt as well and not repeated. The function captures `this`, so it must not
        // be called after the Firewalld is gone.
        firewall.service = [this](const std::string& name) {
            auto [known, added] = services_.try_emplace(name);
            if (added) known->second = settings(service, "getServiceSettings2", name);
            return known->second;
        };
        return firewall;
    }

  private:
    // Borrowed: the Bus in readFirewalld owns the connection and closes it.
    sd_bus* bus_;
    std::map<std::string, std::optional<Settings>> services_;
};

}  // namespace

std::optional<FirewallFacts> readFirewalld(const FirewallQuery& query) {
    // Declared before `firewalld` and `firewall`, and so destroyed after both, which keeps the
    // connection open for as long as they can use it.
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) return std::nullopt;
    sd_bus_set_method_call_timeout(bus.bus, callTimeoutUs);
    // With no credentials requested this only checks that the name has an owner. Failure returns
    // nullopt, which differs from the empty FirewallFacts given below for a daemon that is present
    // but not running.
    if (sd_bus_get_name_creds(bus.bus, service, 0, nullptr) < 0) return std::nullopt;

    Firewalld firewalld(bus.bus);
    char* state = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_get_property_string(bus.bus, service, path, service, "state", &error, &state);
    sd_bus_error_free(&error);
    // A failed read, a null string and any other state all count as not running.
    const bool running = r >= 0 && state && std::string_view(state) == "RUNNING";
    free(state);
    // Starting up, or failed to load its configuration: what it lets through is not known, and
    // it is no sign that no firewall is set up.
    if (!running) return FirewallFacts{};

    FirewallFacts facts;
    facts.enabled = true;
    facts.blockAll = firewalld.panicMode();
    const auto firewall = firewalld.configuration();
    // Without a configuration the result still says that the firewall is enabled and, if it could
    // be read, whether panic mode is on.
    if (!firewall) return facts;
    firewalld::Arrival arrival{query.interface, {}};
    // Without an interface in the query the networks stay empty.
    if (query.interface) arrival.networks = interfaceNetworks(*query.interface);
    using firewalld::Verdict;
    // Each protocol is judged with its own port. If TCP is accepted and UDP is neither accepted
    // nor refused, portOpen is left unassigned.
    const Verdict tcp = judge(*firewall, arrival, {firewalld::Protocol::tcp, query.tcpPort});
    const Verdict udp = judge(*firewall, arrival, {firewalld::Protocol::udp, query.udpPort});
    // The phone needs both: one surely refused keeps it out, whatever the other does.
    if (tcp == Verdict::refused || udp == Verdict::refused)
        facts.portOpen = false;
    else if (tcp == Verdict::accepted && udp == Verdict::accepted)
        facts.portOpen = true;
    facts.zone = decidingZone(*firewall, arrival);
    return facts;
}

}  // namespace duvela::platform
