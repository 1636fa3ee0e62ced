// The settings double: offers the topics the test names and records each opening.
#pragma once

#include <set>
#include <vector>

#include "Platform/Opener/SystemSettings.h"

namespace duvela::platform {

class RecordingSystemSettings final : public SystemSettings {
  public:
    bool offers(SettingsTopic topic) const override { return offered.contains(topic); }
    std::expected<void, OpenerError> open(SettingsTopic topic) override {
        opened.push_back(topic);
        if (!offers(topic)) return std::unexpected(OpenerError{OpenerError::Kind::notTaken});
        return {};
    }

    std::set<SettingsTopic> offered;
    std::vector<SettingsTopic> opened;
};

}  // namespace duvela::platform
