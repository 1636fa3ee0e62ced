// Tells from the encoder's median encode time and the frames the sender skipped for a backlog
// whether the encoder cannot keep up. Fed once a second by the display share engine on its main
// thread; the verdict changes only after a run of seconds, so one slow second does not count.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

class EncoderCongestionDetector {
  public:
    enum class Change { began, ended };

    // Defaults are the values the engine runs with.
    struct Settings {
        double minimumMs = 20.0;          // below this median the encoder is never busy
        double factor = 3.0;              // slow at this multiple of the baseline
        std::int64_t minimumSkipped = 5;  // skipped frames a second at 60 fps that mean a backlog
        std::int64_t beginSeconds = 3;
        std::int64_t endSeconds = 5;

        bool operator==(const Settings&) const = default;
    };

    EncoderCongestionDetector() : EncoderCongestionDetector(Settings{}) {}
    explicit EncoderCongestionDetector(const Settings& settings);

    // One second of measurements. `medianMs` absent or not above 0 means no encode time was
    // measured; `pixels` is width × height of the picture when known.
    std::optional<Change> update(std::optional<double> medianMs, std::int64_t skippedFrames,
                                 bool active, std::optional<std::int64_t> pixels,
                                 std::int64_t rate);
    void reset();

    static double rescaleBaseline(std::int64_t oldPixels, std::int64_t newPixels, double baseline);
    static std::int64_t skipThreshold(std::int64_t minimumSkipped, std::int64_t rate);

    const Settings& settings() const { return settings_; }
    std::optional<double> baselineMs() const { return baselineMs_; }
    std::optional<std::int64_t> baselinePixels() const { return baselinePixels_; }
    bool busy() const { return busy_; }

    bool operator==(const EncoderCongestionDetector&) const = default;

  private:
    Settings settings_;
    std::optional<double> baselineMs_;
    bool busy_ = false;
    std::int64_t busyRun_ = 0;
    std::int64_t calmRun_ = 0;
    std::optional<std::int64_t> baselinePixels_;
};

}  // namespace duvela
