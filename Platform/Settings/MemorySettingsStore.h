// The settings store of tests: values in memory only. `setFailing` makes every later write fail
// the way a full disk would, while the values still change, as with the file store.
#pragma once

#include <mutex>

#include "Platform/Settings/SettingsStore.h"

namespace duvela::platform {

class MemorySettingsStore final : public SettingsStore {
  public:
    MemorySettingsStore() = default;
    explicit MemorySettingsStore(SettingValue::Dictionary values) : values_(std::move(values)) {}

    std::optional<SettingValue> value(std::string_view key) const override;
    std::expected<void, SettingsError> set(std::string_view key, SettingValue value) override;
    std::expected<void, SettingsError> remove(std::string_view key) override;

    void setFailing(bool failing);
    // Every value, as the file would hold them.
    SettingValue::Dictionary values() const;

  private:
    std::expected<void, SettingsError> written() const;

    mutable std::mutex mutex_;
    SettingValue::Dictionary values_;
    bool failing_ = false;
};

}  // namespace duvela::platform
