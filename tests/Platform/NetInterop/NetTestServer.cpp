// A small server on the secure-socket layer for interoperation tests with clients we did not
// write. It listens on 127.0.0.1-reachable port 0 with one pre-shared key, prints
// "listening <port>" and, per connection, "ready 0x<suite>" or "failed <status> mismatch=<0|1>
// unknown=<0|1>", greets a ready peer with "duvela-ok" and closes it. It exits after --count
// connections have settled, or with status 2 after --timeout seconds.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "DuvelaCommon/SecureTransport.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"

namespace {

using namespace duvela;
using namespace duvela::platform;

// Reads two digits per byte, so "0aff" gives 0x0a and 0xff. An odd length or a character that is
// not a hex digit gives nullopt.
std::optional<Bytes> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        long value = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character it cannot use: for "1g" `end` is one past the start
        // and not two, and the pair is refused.
        if (end != pair.c_str() + 2) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// The flush matters when stdout is a pipe, which is fully buffered: a script waiting for the
// "listening" line would otherwise not see it while the server runs.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int usage() {
    std::fputs(
        "usage: duvela_net_test_server --tcp|--udp --psk <hex> --identity <text> "
        "[--count N] [--timeout S]\n",
        stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Transport> transport;
    std::optional<Bytes> key;
    std::string identity;
    int count = 1;
    int timeoutSeconds = 30;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Takes the next argument and moves `i` past it, so the loop does not read it as an
        // option. When the option is the last argument the result is an empty string; "--count" at
        // the end thus gives 0, which the check after the loop refuses.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (argument == "--tcp") {
            transport = Transport::tcp;
        } else if (argument == "--udp") {
            transport = Transport::udp;
        } else if (argument == "--psk") {
            key = fromHex(value());
        } else if (argument == "--identity") {
            identity = value();
        } else if (argument == "--count") {
            count = std::atoi(value().c_str());
        } else if (argument == "--timeout") {
            timeoutSeconds = std::atoi(value().c_str());
        } else {
            return usage();
        }
    }
    if (!transport || !key || identity.empty() || count < 1) return usage();

    // The TLS options depend on the kind of channel, so it is derived from the same transport that
    // the listener gets.
    auto kind = *transport == Transport::tcp ? SecureTransport::ChannelKind::stream
                                             : SecureTransport::ChannelKind::datagram;
    NetParameters parameters;
    parameters.transport = *transport;
    parameters.noDelay = true;
    parameters.tls = SecureTransport::tlsOptions({{*key, identity}}, kind);

    auto queue = AsioSerialQueue::create("interop.server");
    // Guards `settled` and `failedToListen`, which the handlers write while the main thread waits
    // on them.
    std::mutex mutex;
    std::condition_variable changed;
    int settled = 0;
    bool failedToListen = false;
    auto settle = [&] {
        {
            std::lock_guard lock(mutex);
            ++settled;
        }
        changed.notify_all();
    };

    auto made = makeListener(parameters, 0);
    if (!made) {
        std::fputs((made.error().description() + "\n").c_str(), stderr);
        return 1;
    }
    std::shared_ptr<Listener> listener = *made;
    // Holds the strong references that keep the connections alive; their own handlers hold only
    // weak ones.
    std::vector<std::shared_ptr<Connection>> connections;
    listener->setStateHandler([&](const ListenerStateChange& change) {
        // Port 0 lets the system choose, so the number is printed only once the listener is ready.
        if (change.state == ListenerState::ready) {
            say(fmt::format("listening {}", listener->port().value_or(0)));
        } else if (change.state == ListenerState::failed) {
            {
                std::lock_guard lock(mutex);
                failedToListen = true;
            }
            changed.notify_all();
        }
    });
    listener->setNewConnectionHandler([&](std::shared_ptr<Connection> connection) {
        connections.push_back(connection);
        // A strong reference captured in the connection's own handler would form a cycle and keep
        // the connection from being freed.
        std::weak_ptr<Connection> weak = connection;
        // Both outcomes end in `cancelled`: a ready connection is cancelled after its greeting, a
        // failed one right after its report. Counting only there counts a connection once it is
        // over, whichever way it went.
        connection->setStateHandler([&, weak](const ConnectionStateChange& change) {
            auto self = weak.lock();
            if (!self) return;
            if (change.state == ConnectionState::ready) {
                say(fmt::format("ready 0x{:04X}",
                                SecureTransport::negotiatedCipherSuite(*self).value_or(0)));
                // The cancel waits for the send to complete, so that closing does not cut off the
                // greeting. It follows a failed send too, since the error is not looked at.
                self->send(Bytes{'d', 'u', 'v', 'e', 'l', 'a', '-', 'o', 'k', '\n'},
                           [weak](std::optional<NetError>) {
                               if (auto again = weak.lock()) again->cancel();
                           });
            } else if (change.state == ConnectionState::failed && change.error) {
                say(fmt::format("failed {} mismatch={} unknown={}", change.error->code,
                                SecureTransport::isKeyMismatch(*change.error) ? 1 : 0,
                                SecureTransport::isUnknownIdentity(*change.error) ? 1 : 0));
                self->cancel();
            } else if (change.state == ConnectionState::cancelled) {
                settle();
            }
        });
        connection->start(queue);
    });
    listener->start(queue);

    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so `done` is false only when time ran out with too
    // few connections settled and no listening failure.
    bool done = changed.wait_for(lock, std::chrono::seconds(timeoutSeconds),
                                 [&] { return failedToListen || settled >= count; });
    lock.unlock();
    listener->cancel();
    queue->post([&connections] { connections.clear(); });
    // A listening failure also ends the wait with `done` true, so it has to be tested first to
    // give status 1 instead of 0.
    if (failedToListen) return 1;
    return done ? 0 : 2;
}
