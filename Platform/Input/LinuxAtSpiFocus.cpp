/*
 * Tells whether the element with keyboard focus in a given process is a password field, by asking
 * the accessibility bus. focusedField gets that bus's address from the session bus, finds the
 * application whose connection belongs to the pid, asks it for its focused element and compares
 * that element's role. The accessibility connection is kept in bus_ between calls and guarded by
 * mutex_. A step that fails mostly ends in `unknown`, so callers can tell this from a definite
 * `notSecure`.
 */
#include "Platform/Input/LinuxAtSpiFocus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace duvela::platform {

namespace {

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct Reference {
    std::string name;
    std::string path;
};

// One reply message, released with the scope.
struct Reply {
    sd_bus_message* message = nullptr;
    ~Reply() { sd_bus_message_unref(message); }
};

// Returns a connection the caller must release, or null. Since the address is set by hand, the
// connection must be marked as a bus client before it starts, so that the library registers it
// with the message bus.
sd_bus* openBus(const std::string& address, std::uint64_t timeoutUsec) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, timeoutUsec);
    return bus;
}

// Reads an a(so) array of references.
std::optional<std::vector<Reference>> readReferences(sd_bus_message* m) {
    // The strings are copied into each Reference, so the result stays valid after the message is
    // released. An empty array gives an empty vector, and only a read failure gives nullopt.
    std::vector<Reference> out;
    if (sd_bus_message_enter_container(m, 'a', "(so)") < 0) return std::nullopt;
    const char* name = nullptr;
    const char* path = nullptr;
    int r;
    while ((r = sd_bus_message_read(m, "(so)", &name, &path)) > 0) out.push_back({name, path});
    if (r < 0) return std::nullopt;
    sd_bus_message_exit_container(m);
    return out;
}

}  // namespace

struct LinuxAtSpiFocus::Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

LinuxAtSpiFocus::LinuxAtSpiFocus(Options options) : options_(std::move(options)) {}

LinuxAtSpiFocus::~LinuxAtSpiFocus() = default;

FocusedField LinuxAtSpiFocus::focusedField(std::int32_t pid) {
    // Seconds to microseconds: 0.25 gives 250000. The lower bound of 0.001 turns zero or negative
    // settings into 1000, as sd-bus takes a timeout of 0 to mean its default.
    const auto timeoutUsec =
        static_cast<std::uint64_t>(std::max(0.001, options_.callTimeoutSeconds) * 1e6);
    // Held through all the bus calls below, so concurrent callers wait for each other.
    std::lock_guard lock(mutex_);
    // Reconnects on first use and after the connection was lost. bus_ is set only once the new
    // connection has opened, so a failed attempt is repeated on the next call.
    if (!bus_ || sd_bus_is_open(bus_->bus) <= 0) {
        bus_.reset();
        sd_bus* session = nullptr;
        if (options_.sessionBusAddress) {
            session = openBus(*options_.sessionBusAddress, timeoutUsec);
        } else if (sd_bus_open_user(&session) >= 0) {
            sd_bus_set_method_call_timeout(session, timeoutUsec);
        } else {
            session = nullptr;
        }
        if (!session) return FocusedField::unknown;
        Reply reply;
        const char* address = nullptr;
        const int r = sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                         "GetAddress", nullptr, &reply.message, "");
        std::string a11yAddress;
        if (r >= 0 && sd_bus_message_read(reply.message, "s", &address) >= 0 && address)
            a11yAddress = address;
        // The session bus serves only to learn the address, which has been copied by now.
        sd_bus_flush_close_unref(session);
        if (a11yAddress.empty()) return FocusedField::unknown;
        sd_bus* a11y = openBus(a11yAddress, timeoutUsec);
        if (!a11y) return FocusedField::unknown;
        bus_ = std::make_unique<Bus>();
        bus_->bus = a11y;
    }
    sd_bus* bus = bus_->bus;

    Reply children;
    if (sd_bus_call_method(bus, "org.a11y.atspi.Registry", kRootPath, kAccessible, "GetChildren",
                           nullptr, &children.message, "") < 0)
        return FocusedField::unknown;
    const auto applications = readReferences(children.message);
    if (!applications) return FocusedField::unknown;

    for (const auto& app : *applications) {
        // An application whose process id cannot be read is skipped like one that does not match,
        // so one that has just exited does not spoil the search. The first match decides the
        // answer.
        Reply owner;
        std::uint32_t appPID = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                               &owner.message, "s", app.name.c_str()) < 0 ||
            sd_bus_message_read(owner.message, "u", &appPID) < 0 ||
            appPID != static_cast<std::uint32_t>(pid))
            continue;

        // The focused element: a match rule on the focused state alone.
        Reply matches;
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, app.name.c_str(), app.path.c_str(),
                                           "org.a11y.atspi.Collection", "GetMatches") < 0)
            return FocusedField::unknown;
        // The set of states is a bit field over two 32-bit words; the focused state's bit goes
        // into the first, so focusedState must be below 32.
        const std::int32_t states[2] = {1 << focusedState, 0};
        // The appended values must follow this signature in order. Each step runs only if the
        // previous ones succeeded, so the single check after the call covers them all. A lone 0
        // for an array type is its element count, meaning empty.
        int r = sd_bus_message_open_container(call, 'r', "aiia{ss}iaiiasib");
        if (r >= 0) r = sd_bus_message_append_array(call, 'i', states, sizeof states);
        if (r >= 0) r = sd_bus_message_append(call, "i", 1);  // all of the states
        if (r >= 0) r = sd_bus_message_append(call, "a{ss}", 0);
        if (r >= 0) r = sd_bus_message_append(call, "i", 0);
        if (r >= 0) r = sd_bus_message_append(call, "ai", 0);
        if (r >= 0) r = sd_bus_message_append(call, "i", 0);
        if (r >= 0) r = sd_bus_message_append(call, "as", 0);
        if (r >= 0) r = sd_bus_message_append(call, "ib", 0, 0);
        if (r >= 0) r = sd_bus_message_close_container(call);
        // Canonical order, one element, through the whole tree.
        if (r >= 0) r = sd_bus_message_append(call, "uib", 1u, 1, 1);
        if (r >= 0) r = sd_bus_call(bus, call, timeoutUsec, nullptr, &matches.message);
        // Released before r is checked, so that success and failure both free the request.
        sd_bus_message_unref(call);
        if (r < 0) return FocusedField::unknown;
        const auto focused = readReferences(matches.message);
        if (!focused) return FocusedField::unknown;
        // The application answered and has nothing focused, which counts as `notSecure` rather
        // than `unknown`.
        if (focused->empty()) return FocusedField::notSecure;

        Reply role;
        std::uint32_t value = 0;
        // The element is addressed by the bus name and path from its own reference, not by the
        // application's.
        if (sd_bus_call_method(bus, focused->front().name.c_str(), focused->front().path.c_str(),
                               kAccessible, "GetRole", nullptr, &role.message, "") < 0 ||
            sd_bus_message_read(role.message, "u", &value) < 0)
            return FocusedField::unknown;
        return value == passwordTextRole ? FocusedField::secure : FocusedField::notSecure;
    }
    // Reached when no listed application matched the pid, for instance one that does not expose
    // itself to accessibility.
    return FocusedField::unknown;
}

}  // namespace duvela::platform
