// The run log: one JSON object per line ("event", "t", "mono_s" and the caller's fields) in a
// per-run file family that is split into numbered parts and pruned by count and size. One logger
// serves the whole run and is shared by every writer on every thread; a component started without
// one gets a disabled logger, which accepts every call and writes nothing.
//
// The files are read back by the support report, so names and line format are a file format. The
// folder is private to the user (0700) and so are the files (0600): they hold peer names,
// addresses and device ids. Files are only ever created new in that folder, never opened through
// a link or reused.
//
// A line is stamped and written under the logger's lock, so "mono_s" never goes backwards in file
// order, and it is written whole or not at all: a write cut short (full disk, file-size limit) is
// cut back to the last whole line. Lines that could not be written are counted, and the count is
// written as a "log_lines_lost" line as soon as a line can be written again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/SupportReport.h"

namespace duvela {

class RunLogger {
  public:
    struct Rotation {
        std::int64_t maxBytesPerFile = 8'000'000;
        std::int64_t keepFiles = 20;
        std::int64_t maxTotalBytes = 100'000'000;
        std::string prefix = "duvela-mac-";
    };

    // The platform's error of creating the folder or opening the first file.
    struct FileError {
        int code = 0;
        std::filesystem::path path;
        std::string description() const;
    };

    static constexpr std::string_view applicationName = "duvela-mac";
    // $XDG_STATE_HOME/duvela/logs, by default ~/.local/state/duvela/logs.
    static std::filesystem::path defaultDirectory();

    static std::expected<std::shared_ptr<RunLogger>, FileError> create(
        const std::filesystem::path& directory, std::string_view name, bool echo,
        std::optional<Rotation> rotation);
    static std::shared_ptr<RunLogger> disabled(std::string_view name);

    ~RunLogger();
    RunLogger(const RunLogger&) = delete;
    RunLogger& operator=(const RunLogger&) = delete;

    // Never fails; a line is written whole or not at all.
    void log(std::string_view event, LogFields fields = {});
    // The bytes of one line stamped now, line feed included.
    std::string line(std::string_view event, LogFields fields) const;
    // Human-readable text to standard error when echo is on.
    void echoLine(std::string_view text) const;
    // Flushes to disk and closes; later lines are dropped.
    void close();

    std::filesystem::path currentURL() const;
    const std::string& runID() const { return runID_; }

    static std::vector<std::filesystem::path> pruneVictims(
        std::vector<SupportReport::Candidate> candidates, std::int64_t keepFiles,
        std::int64_t maxTotalBytes, const std::optional<std::filesystem::path>& current);
    static void prune(const std::filesystem::path& directory, std::int64_t keepFiles,
                      std::int64_t maxTotalBytes, std::string_view prefix,
                      const std::optional<std::filesystem::path>& current);

  private:
    // A line built but for its "mono_s" and "t" values, which are filled in when it is written.
    struct PreparedLine {
        std::string text;
        std::size_t monoAt = 0;
        std::size_t timeAt = 0;
    };

    // The local time of one wall-clock second as text, kept so that most lines format only their
    // milliseconds.
    struct SecondText {
        std::int64_t second = -1;
        std::string date;    // YYYY-MM-DDThh:mm:ss.
        std::string offset;  // Z, +hhmm or -hhmm
    };

    struct State {
        int fd = -1;
        std::filesystem::path url;
        // Bytes of whole lines in the current part: where the next line begins.
        std::int64_t bytes = 0;
        std::int64_t part = 1;
        bool closed = false;
        // The name of the last part that opened; after a part failed to open, when to try again.
        std::string lastOpenedName;
        std::uint64_t retryAfterNs = 0;
        // The open part still lacks its "log_continued" record (the disk was full at rotation).
        bool continuationOwed = false;
        // A cut-short write left bytes after `bytes` that could not be cut off yet.
        bool damaged = false;
        // Lines not written since the last line that was.
        std::int64_t lostLines = 0;
        // The process's file-size limit as last read.
        std::uint64_t fileSizeLimit = 0;
        SecondText secondText;
    };

    RunLogger(std::string runID, std::filesystem::path directory, int directoryFD,
              std::optional<Rotation> rotation, bool echo, State state);

    static PreparedLine prepare(std::string_view event, LogFields fields);
    std::string stamped(const PreparedLine& line, SecondText& cache) const;
    bool writeLocked(const PreparedLine& line);
    bool appendLocked(const PreparedLine& line, bool& rotated);
    bool writeWholeLocked(const std::string& text);
    bool beyondFileSizeLimitLocked(std::int64_t length);
    void rotateLocked();
    void openPartLocked();

    const std::string runID_;
    const std::filesystem::path directory_;
    const int directoryFD_;  // the folder as opened at creation; -1 in the disabled logger
    const std::optional<Rotation> rotation_;
    const std::uint64_t startNs_;
    const bool echo_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace duvela
