// The model's view of the settings store: the keys it reads and writes with their kinds, and the
// reads that never fail. A stored value of the wrong kind reads as the key's default and is left
// as it is (reading never writes); a number that is not finite or out of its key's range reads as
// absent. Writers store unless the model runs a demo, which writes nothing at all.
//
// Owned by the model, main queue only. Dates are stored as seconds since 1970 (a real).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/StreamQuality.h"
#include "Platform/Settings/SettingsStore.h"

namespace duvela {

class ModelSettings {
  public:
    using Date = std::chrono::system_clock::time_point;

    enum class Kind { boolean, real, integer, string, strings, data, date };
    struct Key {
        std::string_view name;
        Kind kind;
    };
    // Every key the model itself reads or writes, with the kind it stores.
    static std::span<const Key> keys();

    static constexpr double defaultLingerSeconds = 30.0;
    // The engine keeps a phone's display at most a day after it left.
    static constexpr double maximumLingerSeconds = 86'400.0;

    // `store` may be null (no settings could be opened): every read is then absent and every
    // write is dropped.
    ModelSettings(std::shared_ptr<platform::SettingsStore> store, bool demo);

    bool demo() const { return demo_; }
    const std::shared_ptr<platform::SettingsStore>& store() const { return store_; }

    // Absent or not a Bool: false.
    bool boolRead(std::string_view key) const;
    // The switches that are on for a new user: absent or not a Bool counts as on.
    bool objectRead(std::string_view key) const;
    double lingerSeconds() const;
    TextSizePreference textSize() const;
    StreamQuality quality() const;
    std::optional<PhonePlacement> placement() const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;

    // Writers: nothing in demo mode. A failed write keeps the store's in-memory value, which the
    // next successful write carries to the file.
    void setBool(std::string_view key, bool value);
    void setReal(std::string_view key, double value);
    void setInteger(std::string_view key, std::int64_t value);
    void setString(std::string_view key, std::string value);
    void setStrings(std::string_view key, const std::vector<std::string>& values);
    // The store's failure too: a caller about to tell the user or a phone that something was
    // kept checks it.
    std::expected<void, platform::SettingsError> setData(std::string_view key, Bytes value);
    void setDate(std::string_view key, Date value);
    void remove(std::string_view key);

    static std::string_view name(TextSizePreference size);
    static std::string_view name(StreamQuality quality);

  private:
    std::expected<void, platform::SettingsError> write(std::string_view key,
                                                       platform::SettingValue value);

    std::shared_ptr<platform::SettingsStore> store_;
    bool demo_;
};

}  // namespace duvela
