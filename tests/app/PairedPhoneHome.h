// A phone paired before the program starts, stored as the program stores it: its link secret in
// the keyring of the session bus the test runs on, and the paired list in the settings of a home
// of the test's own, written by this version (nothing to migrate) after the phone has connected
// once (no first-connect windows cover the desktop's middle). And what the program tests ask of
// such a phone: served, then streaming.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "Platform/Net/Connection.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela::testing {

// The keyring the program reads its paired phones from.
inline KeychainStore programKeychain() {
    return KeychainStore("app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
                         KeychainStore::Accessibility::afterFirstUnlock);
}

inline ::testing::AssertionResult storePairedPhone(const std::filesystem::path& home,
                                                   const PhoneSimulator::Identity& phone) {
    if (!programKeychain().save(phone.linkSecret, "device:" + phone.deviceID))
        return ::testing::AssertionFailure() << "the keyring did not take the phone's secret";
    auto opened = platform::FileSettingsStore::open(home / "config" / "duvela" / "settings.json");
    if (!opened) return ::testing::AssertionFailure() << "the settings cannot be opened";
    auto list = PairingRegistry::encodeList(
        {PairedDevice(phone.deviceID, phone.clientName, "iPhone", ReferenceDate::now())});
    if (!list) return ::testing::AssertionFailure() << "the paired list cannot be encoded";
    if (!opened->store->set("pairedDevices", *list) ||
        !opened->store->set("pairingFormat", std::int64_t{2}) ||
        !opened->store->set("hasPairedOnce", true))
        return ::testing::AssertionFailure() << "the settings were not written";
    return ::testing::AssertionSuccess();
}

inline void forgetPairedPhone(const PhoneSimulator::Identity& phone) {
    programKeychain().remove("device:" + phone.deviceID);
}

// The phone connects and says hello: served once its stream's configuration comes.
inline ::testing::AssertionResult served(PhoneSimulator& phone) {
    phone.connect();
    // Until the connection settles one way or the other: a refused one is tried again by the
    // caller, without waiting out the guard against a hang.
    phone.waitUntil([](const auto& o) {
        return o.controlState == platform::ConnectionState::ready ||
               o.controlState == platform::ConnectionState::waiting ||
               o.controlState == platform::ConnectionState::failed ||
               o.controlState == platform::ConnectionState::cancelled;
    });
    if (phone.observed().controlState != platform::ConnectionState::ready)
        return ::testing::AssertionFailure() << "no control channel";
    phone.sendHello();
    if (!phone.waitUntil([](const auto& o) { return o.streamConfig.has_value(); }))
        return ::testing::AssertionFailure() << "no stream configuration";
    return ::testing::AssertionSuccess();
}

// Served, then the video path opens and the first frames arrive.
inline ::testing::AssertionResult streaming(PhoneSimulator& phone) {
    if (auto hello = served(phone); !hello) return hello;
    phone.openVideo();
    if (!phone.waitUntil(
            [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }))
        return ::testing::AssertionFailure() << "no video channel";
    phone.sendUDPHello();
    if (!phone.waitUntil([](const auto& o) { return !o.frames.empty(); }))
        return ::testing::AssertionFailure() << "no frames";
    return ::testing::AssertionSuccess();
}

}  // namespace duvela::testing
