/*
 * Keeps the recent refusal times of each host and tells when one host has more than one within the
 * window.
 */
#include "DuvelaMacCore/Engine/BusyRefusalTracker.h"

#include <algorithm>

namespace duvela {

namespace {

bool recent(double t, double nowS) {
    return nowS - t <= BusyRefusalTracker::windowSeconds;
}

}  // namespace

bool BusyRefusalTracker::record(const std::string& host, bool sameReceiver, double nowS) {
    if (sameReceiver) return false;
    auto list = times[host];
    // Dropping old times first makes the count cover the window alone: refusals at 0 s and 12 s
    // give false, at 5 s and 12 s true.
    std::erase_if(list, [&](double t) { return !recent(t, nowS); });
    list.push_back(nowS);
    const bool twice = list.size() > 1;
    times[host] = std::move(list);
    if (times.size() > pruneAbove) {
        std::erase_if(times, [&](const auto& entry) {
            return std::none_of(entry.second.begin(), entry.second.end(),
                                [&](double t) { return recent(t, nowS); });
        });
    }
    return twice;
}

}  // namespace duvela
