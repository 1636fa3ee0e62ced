// Downloads for the updater: the feed into memory and an archive into a file, over https only.
// Every download has a time limit, follows at most a few redirects (https to https), and stops as
// soon as more bytes arrive than it was allowed: a feed's bound, or an archive's exact length from
// its signed feed item. Calls block: run them on a work queue. `cancelled` is polled while bytes
// flow and `progress` is called on the downloading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace duvela::platform {

struct FetchError {
    enum class Kind {
        badAddress,  // not an https address
        network,     // no connection, a broken transfer, a TLS failure; `detail` says which
        timedOut,
        httpStatus,  // the server answered with `code`
        tooLarge,    // more bytes than allowed
        cancelled,
        file,  // the file could not be written; `code` is the errno
    };
    Kind kind = Kind::network;
    int code = 0;
    std::string detail;
    std::string description() const;
    friend bool operator==(const FetchError&, const FetchError&) = default;
};

struct FetchLimits {
    std::uint64_t maxBytes = 0;
    // The whole transfer, and the longest stretch without a byte.
    std::uint64_t totalTimeoutS = 600;
    std::uint64_t stallTimeoutS = 30;
    int maxRedirects = 3;
};

class UpdateFetcher {
  public:
    virtual ~UpdateFetcher() = default;
    using Progress = std::function<void(std::uint64_t received, std::uint64_t expected)>;

    virtual std::expected<std::string, FetchError> fetchText(const std::string& url,
                                                             const FetchLimits& limits) = 0;
    // Writes the body to `file` (created, never followed through a link); returns its length.
    virtual std::expected<std::uint64_t, FetchError> fetchFile(
        const std::string& url, const std::filesystem::path& file, const FetchLimits& limits,
        const Progress& progress, const std::atomic<bool>& cancelled) = 0;
};

// Over libcurl with the system's certificate authorities, or only those of `caFile` when given.
class LinuxUpdateFetcher final : public UpdateFetcher {
  public:
    explicit LinuxUpdateFetcher(std::optional<std::filesystem::path> caFile = std::nullopt);
    std::expected<std::string, FetchError> fetchText(const std::string& url,
                                                     const FetchLimits& limits) override;
    std::expected<std::uint64_t, FetchError> fetchFile(const std::string& url,
                                                       const std::filesystem::path& file,
                                                       const FetchLimits& limits,
                                                       const Progress& progress,
                                                       const std::atomic<bool>& cancelled) override;

  private:
    std::optional<std::filesystem::path> caFile_;
};

}  // namespace duvela::platform
