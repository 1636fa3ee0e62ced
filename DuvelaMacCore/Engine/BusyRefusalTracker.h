// Notices another phone that keeps knocking while one is served: the stream server refuses it as
// busy, and a second refusal of the same host within 10 seconds raises the "another phone is
// waiting" notice. Times are seconds of the monotonic clock, passed in. Once the map holds more
// than 16 hosts, hosts without a refusal in the window are dropped.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace duvela {

struct BusyRefusalTracker {
    static constexpr double windowSeconds = 10.0;
    static constexpr std::size_t pruneAbove = 16;

    std::map<std::string, std::vector<double>> times;

    // `sameReceiver`: the refused connection came from the phone already served, which never
    // counts. Returns whether this host was now refused twice within the window.
    bool record(const std::string& host, bool sameReceiver, double nowS);
    void clear() { times.clear(); }

    friend bool operator==(const BusyRefusalTracker&, const BusyRefusalTracker&) = default;
};

}  // namespace duvela
