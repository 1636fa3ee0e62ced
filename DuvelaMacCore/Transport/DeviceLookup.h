// The answer the stream server gets for a phone's device id when it checks a hello: a paired
// device with its link secret, a device removed in this run, or one it does not know. A plain
// value, so the engine's options and the application's device cache can speak it without the
// server.
#pragma once

#include <utility>

#include "DuvelaBase/Bytes.h"

namespace duvela {

struct DeviceLookup {
    enum class Kind { known, removed, unknown };
    Kind kind = Kind::unknown;
    Bytes secret;  // the link secret of a known device

    static DeviceLookup known(Bytes secret) { return {Kind::known, std::move(secret)}; }
    static DeviceLookup removed() { return {Kind::removed, {}}; }
    static DeviceLookup unknown() { return {Kind::unknown, {}}; }
};

}  // namespace duvela
