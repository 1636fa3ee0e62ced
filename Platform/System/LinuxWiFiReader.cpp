/*
 * Finds the wireless interfaces in a sysfs network folder and reports one of them with its name,
 * power state and channel band. sysfs supplies the names, flags and rfkill switches; the frequency
 * comes from a replaceable query, by default nl80211 over a netlink socket. That query asks for
 * the interface first and falls back to the scan list, each time through `ask`, whose callbacks
 * share one `Exchange`. Failures along the way become none, so an interface whose channel is
 * unknown is still reported, just without a band.
 */
#include "Platform/System/LinuxWiFiReader.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace duvela::platform {

namespace fs = std::filesystem;

namespace {

// Trailing newlines and spaces are dropped here because `readNumber` accepts nothing after the
// digits.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

template <class T>
std::optional<T> readNumber(const fs::path& path, int base = 10) {
    const auto text = readFile(path);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    // `from_chars` does not accept a "0x" prefix, so the flags text "0x1003" is parsed as "1003"
    // in base 16.
    if (base == 16 && digits.starts_with("0x")) digits.remove_prefix(2);
    T value{};
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Tries three signs in turn, as drivers differ in which they provide: a phy80211 entry, a wireless
// folder, or the device type in uevent.
bool isWireless(const fs::path& interface) {
    std::error_code ec;
    if (fs::exists(interface / "phy80211", ec) || fs::is_directory(interface / "wireless", ec))
        return true;
    const auto uevent = readFile(interface / "uevent");
    if (!uevent) return false;
    std::string_view rest = *uevent;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // Compares whole lines, so a longer value that merely starts with this text does not
        // match. On the last line `end` is npos and `substr` takes all that is left.
        if (rest.substr(0, end) == "DEVTYPE=wlan") return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// Radio on: the interface is administratively up and no rfkill switch of its radio blocks it.
bool isPoweredOn(const fs::path& interface) {
    const auto flags = readNumber<unsigned>(interface / "flags", 16);
    // Unreadable flags count as off. For "0x1003" the lowest bit, IFF_UP, is set, so the check
    // goes on to the switches.
    if (!flags || (*flags & IFF_UP) == 0) return false;
    std::error_code ec;
    // Without a phy80211 folder the loop does not run, and an interface that is up counts as on.
    for (fs::directory_iterator it(interface / "phy80211", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with("rfkill")) continue;
        // Either the software or the hardware switch is enough to block the radio; a switch file
        // that cannot be read does not block.
        if (readNumber<int>(it->path() / "soft") == 1 || readNumber<int>(it->path() / "hard") == 1)
            return false;
    }
    return true;
}

// ---- nl80211 through libnl ----

struct SocketFree {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct MessageFree {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
struct CallbackPut {
    // Callback sets are reference counted: this gives back the reference that `nl_cb_alloc`
    // returned.
    void operator()(nl_cb* c) const { nl_cb_put(c); }
};

// Filled in by the callbacks through their `arg` pointer, so it must outlive the receive loop in
// `ask`.
struct Exchange {
    int status = 1;  // 1 while waiting, 0 when done, negative on error
    std::optional<std::uint32_t> frequency;
};

int onError(sockaddr_nl*, nlmsgerr* error, void* arg) {
    // A code that is not negative becomes -1, so an error cannot be mistaken for waiting (1) or
    // done (0).
    static_cast<Exchange*>(arg)->status = error->error < 0 ? error->error : -1;
    return NL_STOP;
}
// Marks the end of a dump, the scan list here; a single request ends in `onAck` instead.
int onFinish(nl_msg*, void* arg) {
    static_cast<Exchange*>(arg)->status = 0;
    return NL_SKIP;
}
// libnl requests an acknowledgement by default, and it follows the answer, so the frequency is
// already stored when this ends the exchange.
int onAck(nl_msg*, void* arg) {
    static_cast<Exchange*>(arg)->status = 0;
    return NL_STOP;
}

int onInterface(nl_msg* message, void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(message)));
    // Attributes are indexed by their type, up to and including the maximum, hence the extra slot.
    // Types that did not arrive stay null.
    nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0),
                  nullptr) < 0)
        return NL_SKIP;
    if (attrs[NL80211_ATTR_WIPHY_FREQ])
        exchange->frequency = nla_get_u32(attrs[NL80211_ATTR_WIPHY_FREQ]);
    // Only this message is finished; `status` stays 1 until the acknowledgement arrives.
    return NL_SKIP;
}

// Called once per network in the scan list. Only the one this interface has joined gives its
// frequency; the others leave `exchange` untouched.
int onScanEntry(nl_msg* message, void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(message)));
    nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0),
                  nullptr) < 0 ||
        !attrs[NL80211_ATTR_BSS])
        return NL_SKIP;
    nlattr* bss[NL80211_BSS_MAX + 1] = {};
    if (nla_parse_nested(bss, NL80211_BSS_MAX, attrs[NL80211_ATTR_BSS], nullptr) < 0)
        return NL_SKIP;
    if (!bss[NL80211_BSS_STATUS] || !bss[NL80211_BSS_FREQUENCY]) return NL_SKIP;
    const auto status = nla_get_u32(bss[NL80211_BSS_STATUS]);
    if (status == NL80211_BSS_STATUS_ASSOCIATED || status == NL80211_BSS_STATUS_IBSS_JOINED)
        exchange->frequency = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
    return NL_SKIP;
}

// One request and its answers. The socket has a receive time-out, so a kernel that does not
// answer ends the exchange instead of blocking the main thread.
std::optional<std::uint32_t> ask(nl_sock* socket, int family, std::uint8_t command, int flags,
                                 int ifindex, nl_recvmsg_msg_cb_t handler) {
    std::unique_ptr<nl_msg, MessageFree> message(nlmsg_alloc());
    std::unique_ptr<nl_cb, CallbackPut> callbacks(nl_cb_alloc(NL_CB_DEFAULT));
    if (!message || !callbacks) return std::nullopt;
    // Port and sequence number are left automatic here and filled in by `nl_send_auto`.
    if (!genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, command, 0) ||
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex)) < 0)
        return std::nullopt;

    Exchange exchange;
    nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, handler, &exchange);
    nl_cb_set(callbacks.get(), NL_CB_FINISH, NL_CB_CUSTOM, onFinish, &exchange);
    nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, onAck, &exchange);
    nl_cb_err(callbacks.get(), NL_CB_CUSTOM, onError, &exchange);
    if (nl_send_auto(socket, message.get()) < 0) return std::nullopt;
    // A dump of a busy scan list arrives in a few batches; far fewer than this bound.
    for (int batch = 0; exchange.status > 0 && batch < 256; ++batch) {
        // A receive time-out comes back as a negative result and leaves `status` at 1, which the
        // check below turns into none.
        if (nl_recvmsgs(socket, callbacks.get()) < 0) break;
    }
    // A frequency that arrived before an error or time-out is discarded. None can also mean a
    // complete exchange that named no frequency.
    if (exchange.status != 0) return std::nullopt;
    return exchange.frequency;
}

}  // namespace

std::optional<std::uint32_t> LinuxWiFiReader::nl80211Frequency(int ifindex) {
    // Interface indexes start at 1, so zero or less names no interface.
    if (ifindex <= 0) return std::nullopt;
    std::unique_ptr<nl_sock, SocketFree> socket(nl_socket_alloc());
    if (!socket || genl_connect(socket.get()) < 0) return std::nullopt;
    // Set before the family is resolved, since that also waits for the kernel. The second applies
    // to each receive, not to the whole query.
    timeval timeout{.tv_sec = 1, .tv_usec = 0};
    if (setsockopt(nl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                   sizeof timeout) != 0)
        return std::nullopt;
    // The kernel assigns the family number at run time, so it has to be looked up by name.
    const int family = genl_ctrl_resolve(socket.get(), "nl80211");
    if (family < 0) return std::nullopt;
    if (auto own = ask(socket.get(), family, NL80211_CMD_GET_INTERFACE, 0, ifindex, onInterface))
        return own;
    // Some full-MAC drivers leave the channel out of the interface; the associated network says.
    return ask(socket.get(), family, NL80211_CMD_GET_SCAN, NLM_F_DUMP, ifindex, onScanEntry);
}

LinuxWiFiReader::LinuxWiFiReader() : LinuxWiFiReader("/sys/class/net", &nl80211Frequency) {}

LinuxWiFiReader::LinuxWiFiReader(fs::path netClassFolder, FrequencyQuery frequency)
    : netClassFolder_(std::move(netClassFolder)), frequency_(std::move(frequency)) {}

std::optional<WiFiInterfaceState> LinuxWiFiReader::defaultInterface() const {
    std::vector<fs::path> wireless;
    std::error_code ec;
    // An error while listing ends the loop, and the interfaces found so far are still used.
    for (fs::directory_iterator it(netClassFolder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (isWireless(it->path())) wireless.push_back(it->path());
    }
    if (wireless.empty()) return std::nullopt;
    // Directory order is unspecified; sorting by path makes the choice below repeatable.
    std::sort(wireless.begin(), wireless.end());

    // With several radios the one on a channel is the one that carries traffic.
    std::optional<WiFiInterfaceState> first;
    for (const fs::path& interface : wireless) {
        WiFiInterfaceState state{.name = interface.filename().string(),
                                 .powerOn = isPoweredOn(interface),
                                 .channelBand = std::nullopt};
        // Without a readable index or a frequency the band stays empty, but the interface remains
        // a candidate.
        if (const auto ifindex = readNumber<int>(interface / "ifindex")) {
            if (const auto mhz = frequency_(*ifindex)) state.channelBand = bandOfFrequencyMHz(*mhz);
        }
        // If wlan0 has no band and wlan1 has one, wlan1 is returned; if neither has, the loop ends
        // and wlan0, kept in `first`, is the answer.
        if (state.channelBand) return state;
        if (!first) first = std::move(state);
    }
    return first;
}

}  // namespace duvela::platform
