#include "Platform/Firewall/FirewalldRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <set>

namespace duvela::platform::firewalld {

namespace {

// Whether a rule applies to the packet: the order matters, weaker first.
enum class Match { never, may, sure };

Match weaker(Match a, Match b) {
    return std::min(a, b);
}
Match stronger(Match a, Match b) {
    return std::max(a, b);
}
Match inverted(Match m) {
    return m == Match::sure ? Match::never : m == Match::never ? Match::sure : Match::may;
}

// What a rule does to the packet where it applies: the ways it can end the packet's way.
struct Effect {
    Match match = Match::never;
    bool accepts = false;
    bool refuses = false;
};

Effect accepting(Match m) {
    return {m, true, false};
}
Effect refusing(Match m) {
    return {m, false, true};
}
Effect either(Match m) {
    return {m, true, true};
}

// The ways a packet can have ended so far along a chain, and whether it can still go on.
class Path {
  public:
    // Rules in one place of the chain, in an order not known here: any that may apply may be the
    // one that ends the way.
    void group(const std::vector<Effect>& effects) {
        if (!open_) return;
        bool ended = false;
        for (const auto& e : effects) {
            if (e.match == Match::never) continue;
            accepts_ = accepts_ || e.accepts;
            refuses_ = refuses_ || e.refuses;
            ended = ended || e.match == Match::sure;
        }
        if (ended) open_ = false;
    }
    void step(Effect e) { group({e}); }

    // The chain as one rule of the chain that jumped to it, reached as sure as `reached`.
    Effect asRule(Match reached) const {
        if (!accepts_ && !refuses_) return {};
        return {weaker(reached, open_ ? Match::may : Match::sure), accepts_, refuses_};
    }

    Verdict verdict() const {
        if (accepts_ == refuses_) return Verdict::undetermined;
        return accepts_ ? Verdict::accepted : Verdict::refused;
    }

  private:
    bool open_ = true;
    bool accepts_ = false;
    bool refuses_ = false;
};

struct Context {
    const Configuration& firewall;
    const Arrival& arrival;
    Packet packet;
};

std::uint32_t mask(int prefix) {
    return prefix <= 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isIPv6(std::string_view text) {
    const std::string address(text.substr(0, text.find('/')));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Where an address of a rule or a zone's binding holds the phone: sure when it holds every network
// the phone can be on, never when it holds none of them. A MAC address or an ipset may.
Match sourceMatch(std::string_view text, const Arrival& arrival) {
    const auto network = parseIPv4Network(text);
    if (!network) return isIPv6(text) ? Match::never : Match::may;
    if (arrival.networks.empty()) return Match::may;
    bool all = true;
    bool none = true;
    for (const auto& phones : arrival.networks) {
        const int common = std::min(network->prefix, phones.prefix);
        const bool overlaps = ((network->address ^ phones.address) & mask(common)) == 0;
        all = all && overlaps && network->prefix <= phones.prefix;
        none = none && !overlaps;
    }
    return all ? Match::sure : none ? Match::never : Match::may;
}

// Where a rule's destination holds the address the phone sends to, one of this computer's.
Match destinationMatch(std::string_view text, const Arrival& arrival) {
    const auto network = parseIPv4Network(text);
    if (!network) return isIPv6(text) ? Match::never : Match::may;
    if (arrival.networks.empty()) return Match::may;
    bool all = true;
    bool none = true;
    for (const auto& own : arrival.networks) {
        const bool holds = ((network->address ^ own.address) & mask(network->prefix)) == 0;
        all = all && holds;
        none = none && !holds;
    }
    return all ? Match::sure : none ? Match::never : Match::may;
}

bool isProtocol(std::string_view name, Protocol protocol) {
    return protocol == Protocol::tcp ? name == "tcp" || name == "6" : name == "udp" || name == "17";
}

// "47123" or "47000-48000" against the packet's port; a port given by a name may cover it.
Match covers(std::string_view range, std::uint16_t port) {
    const auto dash = range.find('-');
    const auto low = number(range.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : number(range.substr(dash + 1));
    if (!low || !high) return Match::may;
    return *low <= port && port <= *high ? Match::sure : Match::never;
}

Match portsMatch(const PortList& ports, Packet packet) {
    Match m = Match::never;
    for (const auto& [range, protocol] : ports)
        if (isProtocol(protocol, packet.protocol)) m = stronger(m, covers(range, packet.port));
    return m;
}

// A source port opens only packets from that port, and the phone's is not known.
Match sourcePortsMatch(const PortList& ports, Packet packet) {
    for (const auto& [range, protocol] : ports)
        if (isProtocol(protocol, packet.protocol)) return Match::may;
    return Match::never;
}

Match protocolsMatch(const std::vector<std::string>& protocols, Packet packet) {
    for (const auto& protocol : protocols)
        if (isProtocol(protocol, packet.protocol)) return Match::sure;
    return Match::never;
}

Match serviceMatch(const std::string& name, const Context& c, std::set<std::string>& seen) {
    if (!seen.insert(name).second) return Match::never;
    const auto service = c.firewall.service ? c.firewall.service(name) : std::nullopt;
    if (!service) return Match::may;
    Match m = stronger(portsMatch(service->ports, c.packet),
                       stronger(protocolsMatch(service->protocols, c.packet),
                                sourcePortsMatch(service->sourcePorts, c.packet)));
    if (!service->destination.empty()) {
        // Limited to addresses of other families only, the service opens nothing over IPv4.
        const auto ipv4 = service->destination.find("ipv4");
        m = ipv4 == service->destination.end()
                ? Match::never
                : weaker(m, destinationMatch(ipv4->second, c.arrival));
    }
    for (const auto& included : service->includes) m = stronger(m, serviceMatch(included, c, seen));
    return m;
}

Match serviceMatch(const std::string& name, const Context& c) {
    std::set<std::string> seen;
    return serviceMatch(name, c, seen);
}

// What a zone or a policy opens by itself: ports, protocols, services and source ports.
Match opens(const Settings& settings, const Context& c) {
    Match m = stronger(portsMatch(settings.ports, c.packet),
                       stronger(protocolsMatch(settings.protocols, c.packet),
                                sourcePortsMatch(settings.sourcePorts, c.packet)));
    for (const auto& service : settings.services) m = stronger(m, serviceMatch(service, c));
    return m;
}

// One part of a rich rule: its keyword ("source", "port", "reject", ...), "not" before its
// values, and its key="value" pairs.
struct Part {
    std::string keyword;
    bool negated = false;
    std::map<std::string, std::string> values;

    std::string value(const std::string& key) const {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

std::optional<std::vector<Part>> richRuleParts(std::string_view text) {
    std::vector<Part> parts;
    std::size_t at = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (true) {
        while (at < text.size() && isSpace(text[at])) ++at;
        if (at == text.size()) break;
        const std::size_t start = at;
        while (at < text.size() && !isSpace(text[at]) && text[at] != '=') ++at;
        const std::string word(text.substr(start, at - start));
        if (at < text.size() && text[at] == '=') {
            ++at;
            std::string value;
            if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
                const auto end = text.find(text[at], at + 1);
                if (end == std::string_view::npos) return std::nullopt;
                value = std::string(text.substr(at + 1, end - at - 1));
                at = end + 1;
            } else {
                const std::size_t valueStart = at;
                while (at < text.size() && !isSpace(text[at])) ++at;
                value = std::string(text.substr(valueStart, at - valueStart));
            }
            if (parts.empty() || !parts.back().values.emplace(word, value).second)
                return std::nullopt;
        } else if (word == "not") {
            if (parts.empty() || parts.back().negated || !parts.back().values.empty())
                return std::nullopt;
            parts.back().negated = true;
        } else {
            parts.push_back(Part{word, false, {}});
        }
    }
    return parts;
}

struct RichRule {
    std::optional<std::string> family;
    int priority = 0;
    std::optional<Part> source;
    std::optional<Part> destination;
    std::optional<Part> element;
    std::string action;  // "accept", "reject", "drop", "mark", or none: logging only
    bool actionLimited = false;
};

std::optional<RichRule> parseRichRule(std::string_view text) {
    const auto parts = richRuleParts(text);
    if (!parts || parts->empty() || parts->front().keyword != "rule" || parts->front().negated)
        return std::nullopt;
    RichRule rule;
    for (const auto& [key, value] : parts->front().values) {
        if (key == "family") {
            rule.family = value;
        } else if (key == "priority") {
            const auto priority = number(value);
            if (!priority) return std::nullopt;
            rule.priority = *priority;
        } else {
            return std::nullopt;
        }
    }
    static const std::set<std::string_view> elements{
        "service",    "port",         "protocol",    "icmp-block",   "icmp-type",
        "masquerade", "forward-port", "source-port", "tcp-mss-clamp"};
    static const std::set<std::string_view> logs{"log", "nflog", "audit"};
    static const std::set<std::string_view> actions{"accept", "reject", "drop", "mark"};
    std::string_view previous;
    for (std::size_t i = 1; i < parts->size(); ++i) {
        const Part& part = (*parts)[i];
        const bool address = part.keyword == "source" || part.keyword == "destination";
        if (part.negated && !address) return std::nullopt;
        if (part.keyword == "source" && !rule.source)
            rule.source = part;
        else if (part.keyword == "destination" && !rule.destination)
            rule.destination = part;
        else if (elements.contains(part.keyword) && !rule.element)
            rule.element = part;
        else if (actions.contains(part.keyword) && rule.action.empty())
            rule.action = part.keyword;
        else if (part.keyword == "limit" && (actions.contains(previous) || logs.contains(previous)))
            rule.actionLimited = rule.actionLimited || actions.contains(previous);
        else if (!logs.contains(part.keyword))
            return std::nullopt;
        previous = (*parts)[i].keyword;
    }
    return rule;
}

Match addressMatch(const Part& part, const Arrival& arrival, bool source) {
    const auto address = part.values.find("address");
    Match m = Match::may;  // a MAC address or an ipset
    if (address != part.values.end())
        m = source ? sourceMatch(address->second, arrival)
                   : destinationMatch(address->second, arrival);
    return part.negated ? inverted(m) : m;
}

bool namesIPv6(const std::optional<Part>& part) {
    return part && part->values.contains("address") && isIPv6(part->value("address"));
}

Effect richRuleEffect(const RichRule& rule, const Context& c) {
    // Rules of the other family, named or implied by an address, never meet an IPv4 phone.
    if ((rule.family && *rule.family != "ipv4") || namesIPv6(rule.source) ||
        namesIPv6(rule.destination))
        return {};
    Match m = Match::sure;
    if (rule.source) m = weaker(m, addressMatch(*rule.source, c.arrival, true));
    if (rule.destination) m = weaker(m, addressMatch(*rule.destination, c.arrival, false));
    if (const auto& e = rule.element) {
        const bool sameProtocol = isProtocol(e->value("protocol"), c.packet.protocol);
        if (e->keyword == "service") {
            m = weaker(m, serviceMatch(e->value("name"), c));
        } else if (e->keyword == "port") {
            m = weaker(m, sameProtocol ? covers(e->value("port"), c.packet.port) : Match::never);
        } else if (e->keyword == "protocol") {
            m = weaker(
                m, isProtocol(e->value("value"), c.packet.protocol) ? Match::sure : Match::never);
        } else if (e->keyword == "source-port") {
            m = weaker(m, sameProtocol ? Match::may : Match::never);
        } else if (e->keyword == "forward-port") {
            // The packet is sent on to another port or host: whether it still reaches the
            // listener is not judged here.
            return either(
                weaker(m, sameProtocol ? covers(e->value("port"), c.packet.port) : Match::never));
        } else {
            return {};  // ICMP, masquerading, segment-size clamping: no verdict on TCP or UDP
        }
    }
    if (rule.actionLimited) m = weaker(m, Match::may);  // past its rate the packet goes on
    if (rule.action == "accept") return accepting(m);
    if (rule.action == "reject" || rule.action == "drop") return refusing(m);
    return {};  // logging or marking only
}

// The places of a zone's chain in firewalld's order, each holding rules by priority.
enum Stage { policiesBefore, unreadRules, before, refusals, openings, after, policiesAfter };
using Chain = std::map<std::pair<int, int>, std::vector<Effect>>;

void addOwnRules(Chain& chain, const Settings& settings, const Context& c) {
    for (const auto& text : settings.richRules) {
        const auto rule = parseRichRule(text);
        if (!rule) {
            chain[{unreadRules, 0}].push_back(either(Match::may));
            continue;
        }
        const Effect effect = richRuleEffect(*rule, c);
        if (effect.match == Match::never) continue;
        if (rule->priority < 0)
            chain[{before, rule->priority}].push_back(effect);
        else if (rule->priority > 0)
            chain[{after, rule->priority}].push_back(effect);
        else
            chain[{effect.accepts ? openings : refusals, 0}].push_back(effect);
    }
    if (const Match m = opens(settings, c); m != Match::never)
        chain[{openings, 0}].push_back(accepting(m));
}

Effect ending(const std::string& target, bool zone) {
    if (target == "ACCEPT") return accepting(Match::sure);
    if (target == "DROP" || target == "REJECT" || target == "%%REJECT%%" ||
        (zone && target == "default"))
        return refusing(Match::sure);
    return either(Match::sure);
}

Path run(const Chain& chain) {
    Path path;
    for (const auto& [place, effects] : chain) path.group(effects);
    return path;
}

Effect policyEffect(const Policy& policy, const Context& c) {
    if (!policy.settings) return either(Match::may);
    Chain chain;
    addOwnRules(chain, *policy.settings, c);
    Path path = run(chain);
    // A policy that does not decide hands the packet back to the zone.
    if (policy.settings->target != "CONTINUE") path.step(ending(policy.settings->target, false));
    return path.asRule(Match::sure);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

Effect zoneEffect(const std::string& name, Match reached, const Context& c) {
    const auto zone = c.firewall.zones.find(name);
    if (zone == c.firewall.zones.end() || !zone->second.settings) return either(reached);
    Chain chain;
    for (const auto& [policyName, policy] : c.firewall.policies) {
        if (!contains(policy.egressZones, "HOST")) continue;
        if (!contains(policy.ingressZones, name) && !contains(policy.ingressZones, "ANY")) continue;
        const int priority = policy.settings ? policy.settings->priority : -1;
        chain[{priority < 0 ? policiesBefore : policiesAfter, priority}].push_back(
            policyEffect(policy, c));
    }
    addOwnRules(chain, *zone->second.settings, c);
    Path path = run(chain);
    path.step(ending(zone->second.settings->target, true));
    return path.asRule(reached);
}

bool holdsInterface(const std::string& pattern, const std::string& interface) {
    if (pattern.ends_with('+'))
        return interface.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == interface;
}

// The zones a zone bound to sources may take the packet into, with how surely.
std::vector<std::pair<std::string, Match>> sourceZones(const Configuration& firewall,
                                                       const Arrival& arrival) {
    std::vector<std::pair<std::string, Match>> zones;
    for (const auto& [name, zone] : firewall.zones) {
        Match m = Match::never;
        for (const auto& source : zone.sources) m = stronger(m, sourceMatch(source, arrival));
        if (m != Match::never) zones.emplace_back(name, m);
    }
    return zones;
}

// The zone holding the interface (firewalld lets one zone hold it), else the default one; not
// knowing the interface, every zone holding one.
std::vector<std::string> interfaceZones(const Configuration& firewall, const Arrival& arrival) {
    std::vector<std::string> zones;
    for (const auto& [name, zone] : firewall.zones) {
        const bool holds = arrival.interface ? std::ranges::any_of(zone.interfaces,
                                                                   [&](const auto& p) {
                                                                       return holdsInterface(
                                                                           p, *arrival.interface);
                                                                   })
                                             : !zone.interfaces.empty();
        if (holds) zones.push_back(name);
    }
    if (zones.empty()) zones.push_back(firewall.defaultZone);
    return zones;
}

}  // namespace

std::optional<Network> parseIPv4Network(std::string_view text) {
    const auto slash = text.find('/');
    const std::string address(text.substr(0, slash));
    in_addr parsed{};
    if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    Network network{ntohl(parsed.s_addr), 32};
    if (slash == std::string_view::npos) return network;
    const std::string_view suffix = text.substr(slash + 1);
    if (const auto prefix = number(suffix)) {
        if (*prefix < 0 || *prefix > 32) return std::nullopt;
        network.prefix = *prefix;
        return network;
    }
    in_addr netmask{};
    if (::inet_pton(AF_INET, std::string(suffix).c_str(), &netmask) != 1) return std::nullopt;
    const std::uint32_t bits = ntohl(netmask.s_addr);
    const int prefix = std::countl_one(bits);
    if (mask(prefix) != bits) return std::nullopt;
    network.prefix = prefix;
    return network;
}

Verdict judge(const Configuration& firewall, const Arrival& arrival, Packet packet) {
    const Context c{firewall, arrival, packet};
    Path path;
    // A zone bound to a source takes the packets of those addresses before any interface's does.
    std::vector<Effect> bySource;
    for (const auto& [name, reached] : sourceZones(firewall, arrival))
        bySource.push_back(zoneEffect(name, reached, c));
    path.group(bySource);
    std::vector<Effect> byInterface;
    for (const auto& name : interfaceZones(firewall, arrival))
        byInterface.push_back(zoneEffect(name, Match::sure, c));
    path.group(byInterface);
    return path.verdict();
}

std::optional<std::string> decidingZone(const Configuration& firewall, const Arrival& arrival) {
    std::set<std::string> deciding;
    bool takenBySource = false;
    for (const auto& [name, reached] : sourceZones(firewall, arrival)) {
        deciding.insert(name);
        takenBySource = takenBySource || reached == Match::sure;
    }
    if (!takenBySource)
        for (const auto& name : interfaceZones(firewall, arrival)) deciding.insert(name);
    if (deciding.size() != 1 || *deciding.begin() == firewall.defaultZone) return std::nullopt;
    return *deciding.begin();
}

}  // namespace duvela::platform::firewalld
