/*
 * Turns transport-neutral parameters into a Linux listener or connection, over UDP or TCP and with
 * TLS when the parameters carry it. The TLS context is made first, so its error is returned before
 * a listener or connection object exists; without TLS parameters the context stays null. The two
 * factory functions wrap the same calls as callables.
 */
#include "Platform/Net/LinuxDatagramConnection.h"
#include "Platform/Net/LinuxStreamConnection.h"
#include "Platform/Net/LinuxTCPListener.h"
#include "Platform/Net/LinuxUDPListener.h"
#include "Platform/Net/Listener.h"

namespace duvela::platform {

std::expected<std::shared_ptr<Listener>, NetError> makeListener(const NetParameters& parameters,
                                                                std::uint16_t port) {
    std::shared_ptr<linuxnet::TLSContext> tls;
    // This one flag both configures the TLS context and picks the class below, so the two always
    // agree.
    bool datagram = parameters.transport == Transport::udp;
    if (parameters.tls) {
        auto context =
            linuxnet::TLSContext::make(*parameters.tls, linuxnet::TLSRole::server, datagram);
        if (!context) return std::unexpected(context.error());
        tls = std::move(*context);
    }
    if (datagram) return std::make_shared<linuxnet::LinuxUDPListener>(parameters, port, tls);
    return std::make_shared<linuxnet::LinuxTCPListener>(parameters, port, tls);
}

std::expected<std::shared_ptr<Connection>, NetError> makeConnection(const NetParameters& parameters,
                                                                    const Endpoint& remote) {
    std::shared_ptr<linuxnet::TLSContext> tls;
    bool datagram = parameters.transport == Transport::udp;
    if (parameters.tls) {
        auto context =
            linuxnet::TLSContext::make(*parameters.tls, linuxnet::TLSRole::client, datagram);
        if (!context) return std::unexpected(context.error());
        tls = std::move(*context);
    }
    // Only UDP is given the service class, and only TCP the no-delay setting.
    if (datagram) {
        return linuxnet::LinuxDatagramConnection::dialing(remote, tls, parameters.serviceClass);
    }
    return linuxnet::LinuxStreamConnection::dialing(remote, tls, parameters.noDelay);
}

ListenerFactory systemListenerFactory() {
    // Captures nothing, so the callable can be copied and kept without tying it to an object's
    // lifetime.
    return [](const NetParameters& parameters, std::uint16_t port) {
        return makeListener(parameters, port);
    };
}

ConnectionFactory systemConnectionFactory() {
    return [](const NetParameters& parameters, const Endpoint& remote) {
        return makeConnection(parameters, remote);
    };
}

}  // namespace duvela::platform
