// Pairing URL readers on arbitrary text (a QR code can hold anything). Whatever a reader
// accepts must satisfy its own rules, and a ticket written back must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/PairingCode.h"

using namespace duvela;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);

    if (const auto ticket = PairingTicket::parse(url)) {
        if (ticket->token.size() != 32 || ticket->port == 0 || ticket->macID.size() != 36 ||
            ticket->hosts.size() > 8 || ticket->otherHosts.size() > 8 || ticket->name.empty())
            std::abort();
        for (const auto& host : ticket->hosts)
            if (!PairingTicket::isPrivateAddress(host)) std::abort();
        // What was read, written again, reads back equal: other hosts are never written, and a
        // name cut to 64 characters may end in a space that a second cleaning removes.
        PairingTicket written = *ticket;
        written.otherHosts.clear();
        auto again = PairingTicket::parse(written.url());
        if (!again) std::abort();
        again->otherHosts.clear();
        if (again->name != DisplayText::clean(written.name, 64, "Mac")) std::abort();
        again->name = written.name;
        if (*again != written) std::abort();
    }
    if (const auto info = PairingInfo::parse(url)) {
        if (info->key.size() != 32 || info->port == 0 || info->deviceID || info->deviceSecret)
            std::abort();
        auto again = PairingInfo::parse(info->url());
        if (!again || again->name != DisplayText::clean(info->name, 64, "Mac")) std::abort();
        again->name = info->name;
        if (*again != *info) std::abort();
    }
    (void)PairingCode::parse(url);
    (void)PairingCode::isNewerVersion(url);
    (void)PairingTicket::isPrivateAddress(url);
    return 0;
}
