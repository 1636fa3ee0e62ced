/*
 * Renders endpoints and network errors as text. An error has two renderings: description() gives
 * logs the number with the library's wording, while shownText() gives a person Japanese text and
 * leaves `detail` out.
 */
#include "Platform/Net/NetTypes.h"

#include <fmt/format.h>

#include <cstring>

#include "DuvelaBase/SystemErrorText.h"

namespace duvela::platform {

std::string Endpoint::description() const {
    std::string address = host;
    if (host.find(':') != std::string::npos) {
        // Link-local IPv6 needs its zone to be usable; the interface is the zone.
        bool linkLocal = host.rfind("fe80", 0) == 0 || host.rfind("FE80", 0) == 0;
        // A host that already carries a '%' keeps its own zone, so none is added twice. With host
        // "fe80::2", interface "eth0" and port 80 the result is "[fe80::2%eth0]:80"; brackets keep
        // the port apart from the address's colons.
        if (linkLocal && !interfaceName.empty() && host.find('%') == std::string::npos) {
            address += "%" + interfaceName;
        }
        return fmt::format("[{}]:{}", address, port);
    }
    return fmt::format("{}:{}", address, port);
}

std::string NetError::description() const {
    switch (kind) {
        case Kind::posix: {
            // A non-empty detail replaces the system's wording instead of following it.
            std::string text = detail.empty() ? std::string(std::strerror(code)) : detail;
            return fmt::format("POSIX error {}: {}", code, text);
        }
        case Kind::tls:
            return detail.empty() ? fmt::format("TLS error {}", code)
                                  : fmt::format("TLS error {}: {}", code, detail);
        case Kind::dns:
            return detail.empty() ? fmt::format("DNS error {}", code)
                                  : fmt::format("DNS error {}: {}", code, detail);
    }
    return detail;
}

std::string NetError::shownText() const {
    switch (kind) {
        case Kind::posix:
            return systemErrorText(code);
        case Kind::tls:
            return fmt::format("暗号化のエラー {}", code);
        case Kind::dns:
            return fmt::format("Bonjour のエラー {}", code);
    }
    return systemErrorText(code);
}

}  // namespace duvela::platform
