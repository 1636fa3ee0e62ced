/*
 * Builds, shrinks and stores the notice of newly paired phones. adding and removing return a new
 * value and leave the old one untouched, so the caller must keep the result. encodeJSON and
 * decodeJSON are a pair: decoding checks each field's kind before reading it and gives up on the
 * whole notice at the first one that does not fit.
 */
#include "Duvela/Model/Policies/NewDeviceNotice.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "DuvelaMacCore/Trust/ReferenceDate.h"

namespace duvela {

namespace {

// The system clock counts from 1970; taking off the offset gives the stored form's seconds since
// 2001.
double referenceSeconds(NewDeviceNotice::Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() -
           ReferenceDate::unixOffset;
}

// A double cannot carry every clock tick at this size, so a decoded date may differ slightly from
// the one encoded, and the two notices then compare unequal.
NewDeviceNotice::Date fromReferenceSeconds(double seconds) {
    const auto sinceUnix = std::chrono::duration<double>(seconds + ReferenceDate::unixOffset);
    return NewDeviceNotice::Date(
        std::chrono::duration_cast<NewDeviceNotice::Date::duration>(sinceUnix));
}

}  // namespace

NewDeviceNotice NewDeviceNotice::adding(const std::optional<NewDeviceNotice>& existing,
                                        std::string name, std::string deviceID, Date at,
                                        std::size_t pairedCount, bool pairingScreenOpen) {
    NewDeviceNotice notice;
    notice.name = std::move(name);
    notice.at = at;
    // firstDevice is not copied from the existing notice: a second phone clears it, and the notice
    // then wants attention.
    if (existing) {
        notice.count = existing->count + 1;
        notice.ids = existing->ids;
        notice.ids.push_back(std::move(deviceID));
    } else {
        notice.count = 1;
        notice.ids = {std::move(deviceID)};
        // pairedCount already includes this phone, so 1 means that it is the only one.
        if (pairedCount == 1 && pairingScreenOpen) notice.firstDevice = true;
    }
    return notice;
}

std::optional<NewDeviceNotice> NewDeviceNotice::removing(std::string_view deviceID) const {
    // An id the notice does not hold must leave the count alone.
    if (std::find(ids.begin(), ids.end(), deviceID) == ids.end()) return *this;
    NewDeviceNotice notice = *this;
    std::erase(notice.ids, deviceID);
    // Decoding does not compare count with ids, so a stored count may already be 0; the floor
    // keeps it from going below.
    notice.count = std::max<std::int64_t>(count - 1, 0);
    if (notice.ids.empty()) return std::nullopt;
    return notice;
}

std::string NewDeviceNotice::encodeJSON() const {
    nlohmann::ordered_json object;
    object["name"] = name;
    object["at"] = referenceSeconds(at);
    object["count"] = count;
    object["ids"] = ids;
    if (firstDevice == true) object["firstDevice"] = true;
    return object.dump();
}

std::optional<NewDeviceNotice> NewDeviceNotice::decodeJSON(std::string_view text) {
    // The false turns parse exceptions off; broken text comes back as a discarded value instead.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    const auto name = object.find("name");
    const auto at = object.find("at");
    const auto count = object.find("count");
    const auto ids = object.find("ids");
    if (name == object.end() || !name->is_string()) return std::nullopt;
    if (at == object.end() || !at->is_number()) return std::nullopt;
    if (count == object.end() || !count->is_number_integer()) return std::nullopt;
    if (ids == object.end() || !ids->is_array()) return std::nullopt;
    NewDeviceNotice notice;
    notice.name = name->get<std::string>();
    const double seconds = at->get<double>();
    // A date beyond what the clock can hold would overflow on conversion.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) return std::nullopt;
    notice.at = fromReferenceSeconds(seconds);
    // The parser holds non-negative integers as unsigned, so 9223372036854775808 gets this far and
    // would turn negative in the signed count.
    if (count->is_number_unsigned() &&
        count->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    notice.count = count->get<std::int64_t>();
    for (const auto& id : *ids) {
        if (!id.is_string()) return std::nullopt;
        notice.ids.push_back(id.get<std::string>());
    }
    // A missing key or a null leaves the field unset; a number or a string rejects the notice.
    if (const auto first = object.find("firstDevice"); first != object.end()) {
        // A false from an older copy means the same as none, and is not carried on.
        if (first->is_boolean()) {
            if (first->get<bool>()) notice.firstDevice = true;
        } else if (!first->is_null())
            return std::nullopt;
    }
    return notice;
}

}  // namespace duvela
