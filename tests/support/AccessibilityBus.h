// The desktop's accessibility bus (AT-SPI) of a test's own, as a screen reader or a switch device
// uses it: the bus launcher started on the test's session bus, and a client that walks the
// accessible objects of the programs on it, reads their names and states and presses buttons by
// their accessible names. A Qt program joins it when QT_LINUX_ACCESSIBILITY_ALWAYS_ON is set.
// Every call is bounded by the bus's method-call timeout; the launcher (and the bus it started)
// are stopped by the destructor.
//
// A step that drives a program acts on what the program shows, as a person does: it presses a
// control once it shows and stands still, and presses again when the press has not led where it
// leads (`pressUntil`, `actUntil`).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ReaderTree.h"

extern char** environ;

namespace duvela::testing {

// Acts (a press, a click) and waits for what the act leads to; acts again when that has not come,
// until `limit`, the guard against a hang. On a busy machine an act can come to nothing: a press
// that reaches a button while its pane still moves, or the object of a button a rebuild has just
// replaced; a click the window was not yet ready for. Each wait is twice the last, so that a
// program that is merely slow is not acted on faster than it answers. `act` says whether it
// acted: one that found nothing to act on looks again shortly.
template <std::invocable Act, std::invocable Led>
bool actUntil(Act act, Led led, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto patience = std::chrono::milliseconds(2000);
    for (;;) {
        if (led()) return true;
        if (Clock::now() >= deadline) return false;
        if (!act()) {
            ::poll(nullptr, 0, 50);
            continue;
        }
        const auto next = std::min(deadline, Clock::now() + patience);
        patience *= 2;
        while (Clock::now() < next && !led()) ::poll(nullptr, 0, 20);
    }
}

class AccessibilityBus {
  public:
    struct Node {
        std::string owner;
        std::string path;
    };

    AccessibilityBus() {
        char program[] = "/usr/libexec/at-spi-bus-launcher";
        char* argv[] = {program, nullptr};
        if (posix_spawn(&launcher_, program, nullptr, nullptr, argv, environ) != 0) launcher_ = 0;
        if (launcher_ <= 0 || sd_bus_open_user(&session_) < 0) return;
        sd_bus_set_method_call_timeout(session_, 5'000'000);
        // The launcher's name appears once it has started; the address once it has its bus.
        for (int tries = 0; tries < 200 && !bus_; ++tries) {
            sd_bus_message* reply = nullptr;
            const char* address = nullptr;
            if (sd_bus_call_method(session_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                   "GetAddress", nullptr, &reply, "") >= 0 &&
                sd_bus_message_read(reply, "s", &address) >= 0 && address && *address) {
                sd_bus* bus = nullptr;
                if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
                    sd_bus_set_method_call_timeout(bus, 5'000'000);
                    bus_ = bus;
                    listen();
                } else if (bus) {
                    sd_bus_unref(bus);
                }
            }
            sd_bus_message_unref(reply);
            if (!bus_) ::usleep(25'000);
        }
    }
    ~AccessibilityBus() {
        if (match_) sd_bus_slot_unref(match_);
        if (bus_) sd_bus_flush_close_unref(bus_);
        if (session_) sd_bus_flush_close_unref(session_);
        if (launcher_ > 0) {
            ::kill(launcher_, SIGTERM);
            ::waitpid(launcher_, nullptr, 0);
        }
    }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool ready() const { return bus_ != nullptr; }

    // The first object on screen (showing) whose accessible name is `name`, walking every
    // program's tree from the registry's desktop; none when there is none.
    // With `part`, the first whose name holds `name`.
    std::optional<Node> find(const std::string& name, const std::string& role = {},
                             bool part = false) {
        return search(name, role, part, true);
    }
    // The same, as a reader walking the programs' trees finds it: only down from the desktop,
    // never through an object known only by its events.
    std::optional<Node> findInTree(const std::string& name, const std::string& role = {}) {
        return search(name, role, false, false);
    }

    // What a reader meets from the desktop down: every program on the bus, the objects it shows
    // under it, their roles, names and descriptions.
    ReadNode readDesktop() {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        return read({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, 0, "");
    }

  private:
    std::optional<Node> search(const std::string& name, const std::string& role, bool part,
                               bool viaEvents) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::vector<Node> pending =
            children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
        // A popup that is no child of its program is known by its events.
        if (viaEvents)
            for (const auto& [owner, path] : eventSources_) pending.push_back({owner, path});
        std::set<std::pair<std::string, std::string>> seen;
        // A bound against a tree that never ends.
        for (int visited = 0; !pending.empty() && visited < 20000; ++visited) {
            const Node node = pending.back();
            pending.pop_back();
            if (!seen.insert({node.owner, node.path}).second || !showing(node)) continue;
            const auto named = text(node, "Name");
            if ((part ? named.find(name) != std::string::npos : named == name) &&
                (role.empty() || roleName(node) == role))
                return node;
            for (auto& child : children(node)) pending.push_back(std::move(child));
        }
        return std::nullopt;
    }
    ReadNode read(const Node& node, int depth, const std::string& parentRole) {
        ReadNode read;
        read.role = roleName(node);
        read.name = text(node, "Name");
        read.description = text(node, "Description");
        read.window = parentRole == "application";
        if (depth > 40) return read;
        // Hidden objects are passed over, but one of no role is a fault wherever it is.
        for (const auto& child : children(node))
            if (showing(child) || roleName(child) == "invalid")
                read.children.push_back(this->read(child, depth + 1, read.role));
        return read;
    }

  public:
    // Presses the object as its first action does (a button's click). The program clicks later,
    // on its own loop, so a true answer says the object was there, not that the click landed: a
    // step presses through pressUntil.
    bool press(const Node& node) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int done = 0;
        const bool ok =
            sd_bus_call_method(bus_, node.owner.c_str(), node.path.c_str(), "org.a11y.atspi.Action",
                               "DoAction", &error, &reply, "i", 0) >= 0 &&
            sd_bus_message_read(reply, "b", &done) >= 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return ok && done;
    }

    // The control named so (of `role` when given) once a person could press it: it shows, it is
    // enabled, and it stands still - the same object at the same place on the screen at two looks
    // a moment apart, so that no pane is moving it and no rebuild is replacing it.
    std::optional<Node> settled(const std::string& name, const std::string& role = {}) {
        const auto first = find(name, role);
        if (!first || !enabled(*first)) return std::nullopt;
        const auto place = extents(*first);
        if (!place) return std::nullopt;
        ::poll(nullptr, 0, 100);
        const auto second = find(name, role);
        if (!second || second->owner != first->owner || second->path != first->path ||
            extents(*second) != place || !enabled(*second))
            return std::nullopt;
        return second;
    }

    // Presses the control named so once it has settled, until `led` holds: what the press leads
    // to (the next pane, the next window). See actUntil.
    template <std::invocable Led>
    bool pressUntil(const std::string& name, const std::string& role, Led led,
                    std::chrono::milliseconds limit = std::chrono::minutes(1)) {
        return actUntil(
            [&] {
                const auto control = settled(name, role);
                return control && press(*control);
            },
            led, limit);
    }
    // The same, until an object named `shows` is on screen.
    bool pressUntil(const std::string& name, const std::string& role, const std::string& shows,
                    std::chrono::milliseconds limit = std::chrono::minutes(1)) {
        return pressUntil(
            name, role, [&] { return find(shows).has_value(); }, limit);
    }

    // The current value of a range (a progress bar).
    std::optional<double> value(const Node& node) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        double value = 0;
        const bool ok = sd_bus_get_property_trivial(bus_, node.owner.c_str(), node.path.c_str(),
                                                    "org.a11y.atspi.Value", "CurrentValue", &error,
                                                    'd', &value) >= 0;
        sd_bus_error_free(&error);
        if (!ok) return std::nullopt;
        return value;
    }

    // Every showing object's role and name, indented by depth: what a failure prints.
    // `sources`: also every object that sent an event, as a line of its own.
    std::string dump(bool sources = false) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::string out;
        dumpFrom({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, 0, out);
        for (const auto& [owner, path] : eventSources_)
            if (const auto role = roleName({owner, path});
                role == "window" || role == "frame" || role == "popup menu" || role == "dialog")
                dumpFrom({owner, path}, 0, out);
        if (sources)
            for (const auto& [owner, path] : eventSources_)
                if (showing({owner, path}))
                    out += "event source " + roleName({owner, path}) + " \"" +
                           text({owner, path}, "Name") + "\"\n";
        return out;
    }

  private:
    // The programs send their objects' events only while someone listens for them.
    void listen() {
        sd_bus_add_match(
            bus_, &match_, "type='signal',path_namespace='/org/a11y/atspi/accessible'",
            [](sd_bus_message* m, void* self, sd_bus_error*) {
                const char* sender = sd_bus_message_get_sender(m);
                const char* path = sd_bus_message_get_path(m);
                auto& sources = static_cast<AccessibilityBus*>(self)->eventSources_;
                if (sender && path && sources.size() < 5000) sources.insert({sender, path});
                return 0;
            },
            this);
        for (const char* event : {"window:", "object:"}) {
            sd_bus_message* reply = nullptr;
            sd_bus_call_method(bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                               "org.a11y.atspi.Registry", "RegisterEvent", nullptr, &reply, "sass",
                               event, 0, "");
            sd_bus_message_unref(reply);
        }
    }

    std::vector<Node> children(const Node& node) {
        std::vector<Node> found;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_, node.owner.c_str(), node.path.c_str(),
                               "org.a11y.atspi.Accessible", "GetChildren", nullptr, &reply, "") < 0)
            return found;
        if (sd_bus_message_enter_container(reply, 'a', "(so)") >= 0) {
            const char* owner = nullptr;
            const char* path = nullptr;
            while (sd_bus_message_read(reply, "(so)", &owner, &path) > 0)
                found.push_back({owner, path});
        }
        sd_bus_message_unref(reply);
        return found;
    }
    std::string text(const Node& node, const char* property) {
        char* value = nullptr;
        std::string out;
        if (sd_bus_get_property_string(bus_, node.owner.c_str(), node.path.c_str(),
                                       "org.a11y.atspi.Accessible", property, nullptr,
                                       &value) >= 0 &&
            value)
            out = value;
        free(value);
        return out;
    }
    std::string roleName(const Node& node) {
        sd_bus_message* reply = nullptr;
        const char* role = nullptr;
        std::string out;
        if (sd_bus_call_method(bus_, node.owner.c_str(), node.path.c_str(),
                               "org.a11y.atspi.Accessible", "GetRoleName", nullptr, &reply,
                               "") >= 0 &&
            sd_bus_message_read(reply, "s", &role) >= 0 && role)
            out = role;
        sd_bus_message_unref(reply);
        return out;
    }
    // The low word of the object's states; none when it does not answer.
    std::optional<std::uint32_t> states(const Node& node) {
        sd_bus_message* reply = nullptr;
        std::optional<std::uint32_t> found;
        std::uint32_t low = 0;
        if (sd_bus_call_method(bus_, node.owner.c_str(), node.path.c_str(),
                               "org.a11y.atspi.Accessible", "GetState", nullptr, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "u") >= 0 &&
            sd_bus_message_read(reply, "u", &low) > 0)
            found = low;
        sd_bus_message_unref(reply);
        return found;
    }
    // The desktop and the programs have no states worth asking; below them, "showing" (bit 25).
    bool showing(const Node& node) {
        if (node.path == "/org/a11y/atspi/accessible/root") return true;
        const auto low = states(node);
        return low && (*low >> 25) & 1U;
    }
    // "Enabled" (bit 8) and "sensitive" (bit 24): a disabled button takes no press.
    bool enabled(const Node& node) {
        const auto low = states(node);
        return low && (*low >> 8) & 1U && (*low >> 24) & 1U;
    }
    // Where the object is on the screen: x, y, width and height.
    std::optional<std::array<std::int32_t, 4>> extents(const Node& node) {
        sd_bus_message* reply = nullptr;
        std::array<std::int32_t, 4> box{};
        std::optional<std::array<std::int32_t, 4>> found;
        if (sd_bus_call_method(bus_, node.owner.c_str(), node.path.c_str(),
                               "org.a11y.atspi.Component", "GetExtents", nullptr, &reply, "u",
                               0U) >= 0 &&
            sd_bus_message_read(reply, "(iiii)", &box[0], &box[1], &box[2], &box[3]) > 0)
            found = box;
        sd_bus_message_unref(reply);
        return found;
    }
    void dumpFrom(const Node& node, int depth, std::string& out) {
        if (depth > 40 || out.size() > 200'000) return;
        const bool shown = showing(node);
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + roleName(node) + " \"" +
               text(node, "Name") + "\"" + (shown ? "" : " (hidden)") + "\n";
        if (!shown) return;
        for (const auto& child : children(node)) dumpFrom(child, depth + 1, out);
    }

    std::set<std::pair<std::string, std::string>> eventSources_;
    sd_bus_slot* match_ = nullptr;
    pid_t launcher_ = 0;
    sd_bus* session_ = nullptr;
    sd_bus* bus_ = nullptr;
};

}  // namespace duvela::testing
