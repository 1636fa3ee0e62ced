#include "Platform/Firewall/LinuxFirewalld.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace duvela::platform {

namespace {

constexpr const char* service = "org.fedoraproject.FirewallD1";
constexpr const char* path = "/org/fedoraproject/FirewallD1";
constexpr const char* zoneInterface = "org.fedoraproject.FirewallD1.zone";
// The firewall check ends the tool at its own deadline; this only bounds a run by hand.
constexpr std::uint64_t callTimeoutUs = 10'000'000;

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

using PortList = std::vector<std::pair<std::string, std::string>>;  // (port or range, protocol)

struct ZoneSettings {
    std::string target;
    std::vector<std::string> services;
    PortList ports;
    bool hasRichRules = false;
};

// "47123" or "47000-48000" covering `port`.
bool covers(std::string_view range, std::uint16_t port) {
    const auto dash = range.find('-');
    const auto number = [](std::string_view text) -> std::optional<unsigned> {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const auto low = number(range.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : number(range.substr(dash + 1));
    return low && high && *low <= port && port <= *high;
}

// What a port list opens of the two listeners: TCP to the control port, UDP to the video port.
struct Opened {
    bool tcp = false;
    bool udp = false;
    void add(const PortList& ports, const FirewallQuery& query) {
        for (const auto& [range, protocol] : ports) {
            tcp = tcp || (protocol == "tcp" && covers(range, query.tcpPort));
            udp = udp || (protocol == "udp" && covers(range, query.udpPort));
        }
    }
    bool both() const { return tcp && udp; }
};

// A zone firewalld applies, with what it is bound to.
struct ActiveZone {
    std::vector<std::string> interfaces;
    std::vector<std::string> sources;
};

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

// The members of an a{sv} settings dictionary that matter here.
int readSettings(sd_bus_message* m, ZoneSettings& settings) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const std::string_view name = key;
        if (name == "target") {
            const char* target = nullptr;
            r = sd_bus_message_read(m, "v", "s", &target);
            if (r >= 0 && target) settings.target = target;
        } else if (name == "ports") {
            if ((r = sd_bus_message_enter_container(m, 'v', "a(ss)")) >= 0) {
                r = readPorts(m, settings.ports);
                if (r >= 0) r = sd_bus_message_exit_container(m);
            }
        } else if (name == "services" || name == "rules_str") {
            std::vector<std::string> list;
            if ((r = sd_bus_message_enter_container(m, 'v', "as")) >= 0) {
                r = readStrv(m, list);
                if (r >= 0) r = sd_bus_message_exit_container(m);
            }
            if (name == "services")
                settings.services = std::move(list);
            else
                settings.hasRichRules = !list.empty();
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

class Firewalld {
  public:
    explicit Firewalld(sd_bus* bus) : bus_(bus) {}

    bool call(Reply& reply, const char* interface, const char* method, const char* zone = nullptr) {
        const int r = zone ? sd_bus_call_method(bus_, service, path, interface, method,
                                                &reply.error, &reply.message, "s", zone)
                           : sd_bus_call_method(bus_, service, path, interface, method,
                                                &reply.error, &reply.message, nullptr);
        return r >= 0;
    }

    std::optional<bool> panicMode() {
        Reply reply;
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
        return std::string(name);
    }

    // The zones bound to an interface or a source, with those bindings.
    std::optional<std::map<std::string, ActiveZone>> activeZones() {
        Reply reply;
        if (!call(reply, zoneInterface, "getActiveZones")) return std::nullopt;
        sd_bus_message* m = reply.message;
        if (sd_bus_message_enter_container(m, 'a', "{sa{sas}}") < 0) return std::nullopt;
        std::map<std::string, ActiveZone> zones;
        int r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sas}")) > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0 || !name) return std::nullopt;
            ActiveZone& zone = zones[name];
            if (sd_bus_message_enter_container(m, 'a', "{sas}") < 0) return std::nullopt;
            while ((r = sd_bus_message_enter_container(m, 'e', "sas")) > 0) {
                const char* key = nullptr;
                if (sd_bus_message_read(m, "s", &key) < 0 || !key) return std::nullopt;
                std::vector<std::string> list;
                if (readStrv(m, list) < 0) return std::nullopt;
                if (std::string_view(key) == "interfaces")
                    zone.interfaces = std::move(list);
                else if (std::string_view(key) == "sources")
                    zone.sources = std::move(list);
                if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
            }
            if (r < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
        }
        if (r < 0) return std::nullopt;
        return zones;
    }

    std::optional<ZoneSettings> zone(const std::string& name) {
        Reply reply;
        ZoneSettings settings;
        if (!call(reply, zoneInterface, "getZoneSettings2", name.c_str()) ||
            readSettings(reply.message, settings) < 0)
            return std::nullopt;
        return settings;
    }

    std::optional<PortList> servicePorts(const std::string& name) {
        Reply reply;
        ZoneSettings settings;
        if (!call(reply, service, "getServiceSettings2", name.c_str()) ||
            readSettings(reply.message, settings) < 0)
            return std::nullopt;
        return settings.ports;
    }

    // Whether one zone lets both through; nothing when its settings or a service's cannot be
    // read, or when it opens less and a rich rule might open the rest.
    std::optional<bool> zoneOpens(const std::string& name, const FirewallQuery& query) {
        const auto settings = zone(name);
        if (!settings) return std::nullopt;
        if (settings->target == "ACCEPT") return true;
        Opened opened;
        opened.add(settings->ports, query);
        bool undetermined = settings->hasRichRules;
        for (const auto& serviceName : settings->services) {
            if (const auto ports = servicePorts(serviceName))
                opened.add(*ports, query);
            else
                undetermined = true;
        }
        if (opened.both()) return true;
        if (undetermined) return std::nullopt;
        return false;
    }

    std::optional<bool> portOpen(const FirewallQuery& query) {
        const auto fallback = defaultZone();
        const auto active = activeZones();
        if (!fallback || !active) return std::nullopt;
        // The zone the phone's packets meet: the one holding the interface (firewalld lets one
        // zone hold it), else the default one; not knowing the interface, every zone holding one.
        std::set<std::string> interfaceZones;
        for (const auto& [name, zone] : *active) {
            const bool holds =
                query.interface ? std::ranges::find(zone.interfaces, *query.interface) !=
                                      zone.interfaces.end()
                                : !zone.interfaces.empty();
            if (holds) interfaceZones.insert(name);
        }
        if (interfaceZones.empty()) interfaceZones.insert(*fallback);
        // A zone bound to sources takes the packets of those addresses before any interface's
        // zone does, and which addresses a phone has is not known here.
        std::set<std::string> zones = interfaceZones;
        for (const auto& [name, zone] : *active)
            if (!zone.sources.empty()) zones.insert(name);

        std::optional<std::optional<bool>> verdict;
        for (const auto& name : zones) {
            const auto opens = zoneOpens(name, query);
            if (!verdict)
                verdict = opens;
            else if (*verdict != opens)
                return std::nullopt;
        }
        return verdict.value_or(std::nullopt);
    }

  private:
    sd_bus* bus_;
};

}  // namespace

std::optional<FirewallFacts> readFirewalld(const FirewallQuery& query) {
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) return std::nullopt;
    sd_bus_set_method_call_timeout(bus.bus, callTimeoutUs);
    if (sd_bus_get_name_creds(bus.bus, service, 0, nullptr) < 0) return std::nullopt;

    Firewalld firewalld(bus.bus);
    char* state = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_get_property_string(bus.bus, service, path, service, "state", &error, &state);
    sd_bus_error_free(&error);
    const bool running = r >= 0 && state && std::string_view(state) == "RUNNING";
    free(state);
    // Starting up, or failed to load its configuration: what it lets through is not known, and
    // it is no sign that no firewall is set up.
    if (!running) return FirewallFacts{};

    FirewallFacts facts;
    facts.enabled = true;
    facts.blockAll = firewalld.panicMode();
    facts.portOpen = firewalld.portOpen(query);
    return facts;
}

}  // namespace duvela::platform
