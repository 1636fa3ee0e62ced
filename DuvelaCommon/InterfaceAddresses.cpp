/*
 * Walks the system's interface list and collects the IPv4 addresses of the entries that are up and
 * match the given name.
 */
#include "DuvelaCommon/InterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace duvela::InterfaceAddresses {

std::vector<std::string> ipv4(std::string_view interfaceName) {
    std::vector<std::string> addresses;
    if (interfaceName.empty()) return addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || !list) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An entry may carry no address at all, so the pointer is tested before the family is
        // read; the family check is what makes the cast below valid.
        if (!(entry->ifa_flags & IFF_UP) || !entry->ifa_addr ||
            entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name ||
            interfaceName != entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.emplace_back(text);
    }
    // The collected texts are copies, so they outlive the list.
    freeifaddrs(list);
    return addresses;
}

}  // namespace duvela::InterfaceAddresses
