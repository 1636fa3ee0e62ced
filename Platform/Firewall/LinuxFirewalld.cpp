#include "Platform/Firewall/LinuxFirewalld.h"

#include <systemd/sd-bus.h>

#include <charconv>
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

// The protocols a port list opens `port` for; phones need both, TCP for control and UDP for video.
struct Opened {
    bool tcp = false;
    bool udp = false;
    void add(const PortList& ports, std::uint16_t port) {
        for (const auto& [range, protocol] : ports) {
            if (!covers(range, port)) continue;
            tcp = tcp || protocol == "tcp";
            udp = udp || protocol == "udp";
        }
    }
    bool both() const { return tcp && udp; }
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

    // The active zones and the default zone.
    std::optional<std::set<std::string>> zones() {
        std::set<std::string> zones;
        {
            Reply reply;
            const char* name = nullptr;
            if (!call(reply, service, "getDefaultZone") ||
                sd_bus_message_read(reply.message, "s", &name) < 0 || !name)
                return std::nullopt;
            zones.insert(name);
        }
        Reply reply;
        if (!call(reply, zoneInterface, "getActiveZones")) return std::nullopt;
        sd_bus_message* m = reply.message;
        if (sd_bus_message_enter_container(m, 'a', "{sa{sas}}") < 0) return std::nullopt;
        int r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sas}")) > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) < 0 || !name) return std::nullopt;
            zones.insert(name);
            if (sd_bus_message_skip(m, "a{sas}") < 0) return std::nullopt;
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

    std::optional<bool> portOpen(std::uint16_t port) {
        const auto names = zones();
        if (!names) return std::nullopt;
        bool undetermined = false;
        for (const auto& name : *names) {
            const auto settings = zone(name);
            if (!settings) return std::nullopt;
            if (settings->target == "ACCEPT") return true;
            Opened opened;
            opened.add(settings->ports, port);
            for (const auto& serviceName : settings->services) {
                const auto ports = servicePorts(serviceName);
                if (!ports) {
                    undetermined = true;
                    continue;
                }
                opened.add(*ports, port);
            }
            if (opened.both()) return true;
            // A rich rule may accept the port; this reading does not judge them.
            if (settings->hasRichRules) undetermined = true;
        }
        if (undetermined) return std::nullopt;
        return false;
    }

  private:
    sd_bus* bus_;
};

}  // namespace

std::optional<FirewallFacts> readFirewalld(std::uint16_t port) {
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
    if (!running) return std::nullopt;

    FirewallFacts facts;
    facts.enabled = true;
    facts.blockAll = firewalld.panicMode();
    facts.portOpen = firewalld.portOpen(port);
    return facts;
}

}  // namespace duvela::platform
