// The canned values of demo runs that the model and several demo scenes share: two paired phones,
// a phone on its own hotspot, the nickname of the nickname scenes and the report they show.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaMacCore/Checks/ReportState.h"
#include "DuvelaMacCore/Transport/ReceiverPeer.h"
#include "DuvelaMacCore/Trust/PairedDevice.h"

namespace duvela {

// The canned values several demo scenes share.
namespace DemoData {
// Two paired phones: "iPhone" and the view-only "iPhone Duo".
const std::vector<PairedDevice>& devices();
// A phone on its own hotspot.
const ReceiverPeer& tetheredPeer();
// For scenes that begin with "devices-nickname", the first phone's nickname; else none.
std::map<std::string, std::string> nicknames(const std::optional<std::string>& scene);
// The pairing identity and shared pairing key of every demo run.
std::string_view pairingID();
const Bytes& pairingKey();
// The one-time pairing token a demo's QR code shows; no listener ever accepts it.
const Bytes& pairingToken();
// The support report a demo shows as built: never built, always this file of this size.
ReportState::Ready report(bool mailOpened);
}  // namespace DemoData

}  // namespace duvela
