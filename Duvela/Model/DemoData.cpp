/*
 * Supplies the fixed devices, keys and report that demo scenes show in place of real ones. The
 * lists, the peer and the byte strings are built at their first use and then shared by reference,
 * so a caller may hold on to them and sees the same values throughout a run.
 */
#include "Duvela/Model/DemoData.h"

namespace duvela {

namespace DemoData {

const std::vector<PairedDevice>& devices() {
    static const std::vector<PairedDevice> list = [] {
        // The times are written as Unix seconds, and subtracting the offset turns them into what
        // ReferenceDate holds. The first phone's two times lie 30,000 seconds apart, before and
        // after the shift.
        constexpr double offset = ReferenceDate::unixOffset;
        std::vector<PairedDevice> made;
        made.emplace_back("7E1C0A52-3B8D-4F6E-9A21-5C4D3B2A1F00", "iPhone", "iPhone18,1",
                          ReferenceDate{1'790'560'000 - offset},
                          ReferenceDate{1'790'590'000 - offset});
        made.emplace_back("0B9A8C7D-6E5F-4A3B-2C1D-0E9F8A7B6C5D", "iPhone Duo", "iPhone19,1",
                          ReferenceDate{1'790'570'000 - offset}, std::nullopt, std::nullopt, true);
        return made;
    }();
    return list;
}

const ReceiverPeer& tetheredPeer() {
    static const ReceiverPeer peer("iPhone", "iPhone18,1", "27.2", "-", std::nullopt,
                                   ConnectionRoute::tethering);
    return peer;
}

std::map<std::string, std::string> nicknames(const std::optional<std::string>& scene) {
    // front() needs no check, because devices() has two entries.
    if (scene && scene->starts_with("devices-nickname"))
        return {{devices().front().id, "仕事の iPhone"}};
    return {};
}

std::string_view pairingID() {
    return "5B1B6C58-2F4A-4C0E-9C8D-0A1B2C3D4E5F";
}

const Bytes& pairingKey() {
    // Fixed so that every demo run shows the same; never used outside a demo.
    static const Bytes key = [] {
        Bytes made(32);
        // The bytes count up from 0xD0 to 0xEF, since 0xD0 + 31 still fits in one byte.
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<std::uint8_t>(0xD0 + i);
        return made;
    }();
    return key;
}

const Bytes& pairingToken() {
    static const Bytes token(32, 0x5A);
    return token;
}

ReportState::Ready report(bool mailOpened) {
    return {"/tmp/Duvela-Mac-report-20260927-2150.zip", 1'234'567, mailOpened,
            ReportState::Shown::shown};
}

}  // namespace DemoData

}  // namespace duvela
