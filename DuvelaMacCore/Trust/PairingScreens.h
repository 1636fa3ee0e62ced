// Which pairing screens (screens showing the pairing QR code, such as the Add-iPhone window) are
// open, whether the code is shown and until when, and whether the pairing session has expired.
// Opening the first screen asks for the pairing server, closing the last one stops it. A plain
// value on the main thread; each operation returns what the application must do. Instants are
// nanoseconds of a continuous monotonic clock that keeps running while the computer sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace duvela {

enum class PairingWindowOrigin { menu, welcome };

struct PairingScreens {
    // The Add-iPhone window's screen name.
    static constexpr std::string_view windowScreen = "window";
    // How long the flow waits before it first checks whether to refresh the pairing token.
    static constexpr double refreshCheckDelayS = 30.0;

    struct Effects {
        bool startServer = false;
        bool stopServer = false;
        bool clearProgress = false;
        bool qrHidden = false;
        bool operator==(const Effects&) const = default;
    };

    std::set<std::string> viewers;
    bool qrShown = false;
    bool expired = false;
    bool autoRetried = false;
    std::optional<std::uint64_t> hideAt;
    // Grows with every reveal, hide, close of the last screen and expiry; a timer started for
    // one generation does nothing after the next.
    std::int64_t revealGeneration = 0;

    Effects open(const std::string& name);
    Effects close(const std::string& name);
    Effects closeAll();
    std::int64_t reveal(std::uint64_t nowNs, std::uint64_t durationNs);
    bool hide();
    bool hideIfDue(std::int64_t generation, std::uint64_t nowNs);
    std::optional<Effects> expire(bool evenWithoutViewers);
    Effects renew();
    bool canRefreshToken(std::int64_t generation, bool busy, bool granting) const;

    bool operator==(const PairingScreens&) const = default;

  private:
    // Ends the shown code and any reveal timer; true when the code was shown.
    bool endReveal();
};

}  // namespace duvela
