// libcurl for the updater's downloads. Each call makes its own easy handle, so calls on different
// threads share nothing.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/Update/UpdateFetcher.h"

namespace duvela::platform {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a transfer writes into and how much it may.
struct Sink {
    std::uint64_t maxBytes = 0;
    std::uint64_t received = 0;
    std::string* text = nullptr;
    int fd = -1;
    int writeErrno = 0;
    bool tooLarge = false;
    const UpdateFetcher::Progress* progress = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    bool wasCancelled = false;
};

std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->received + bytes > sink->maxBytes) {
        sink->tooLarge = true;
        return 0;
    }
    if (sink->text != nullptr) {
        sink->text->append(data, bytes);
    } else {
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t n = ::write(sink->fd, data + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sink->writeErrno = n < 0 ? errno : ENOSPC;
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    sink->received += bytes;
    if (sink->progress != nullptr && *sink->progress)
        (*sink->progress)(sink->received, sink->maxBytes);
    return bytes;
}

int transferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->cancelled != nullptr && sink->cancelled->load()) {
        sink->wasCancelled = true;
        return 1;
    }
    return 0;
}

std::expected<void, FetchError> transfer(const std::string& url, const FetchLimits& limits,
                                         const std::optional<std::filesystem::path>& caFile,
                                         Sink& sink) {
    if (url.rfind("https://", 0) != 0)
        return std::unexpected(FetchError{FetchError::Kind::badAddress, 0, {}});
    globalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(FetchError{FetchError::Kind::network, 0, "curl"});
    CURL* h = easy.get();
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile) curl_easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeoutS));
    // Fewer than one byte a second for the stall time counts as a stall.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeoutS));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Duvela updater");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, transferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    sink.maxBytes = limits.maxBytes;
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (sink.wasCancelled) return std::unexpected(FetchError{FetchError::Kind::cancelled, 0, {}});
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(FetchError{FetchError::Kind::tooLarge, 0, {}});
    if (sink.writeErrno != 0)
        return std::unexpected(FetchError{FetchError::Kind::file, sink.writeErrno, {}});
    if (code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(FetchError{FetchError::Kind::timedOut, static_cast<int>(code), {}});
    if (code != CURLE_OK)
        return std::unexpected(FetchError{FetchError::Kind::network, static_cast<int>(code),
                                          errors[0] != '\0' ? errors : curl_easy_strerror(code)});
    if (status != 200)
        return std::unexpected(
            FetchError{FetchError::Kind::httpStatus, static_cast<int>(status), {}});
    return {};
}

}  // namespace

std::string FetchError::description() const {
    switch (kind) {
        case Kind::badAddress:
            return "not an https address";
        case Kind::network:
            return "network: " + detail;
        case Kind::timedOut:
            return "timed out";
        case Kind::httpStatus:
            return "the server answered " + std::to_string(code);
        case Kind::tooLarge:
            return "larger than announced";
        case Kind::cancelled:
            return "cancelled";
        case Kind::file:
            return std::strerror(code);
    }
    return "download error";
}

LinuxUpdateFetcher::LinuxUpdateFetcher(std::optional<std::filesystem::path> caFile)
    : caFile_(std::move(caFile)) {}

std::expected<std::string, FetchError> LinuxUpdateFetcher::fetchText(const std::string& url,
                                                                     const FetchLimits& limits) {
    std::string text;
    Sink sink;
    sink.text = &text;
    if (auto done = transfer(url, limits, caFile_, sink); !done)
        return std::unexpected(done.error());
    return text;
}

std::expected<std::uint64_t, FetchError> LinuxUpdateFetcher::fetchFile(
    const std::string& url, const std::filesystem::path& file, const FetchLimits& limits,
    const Progress& progress, const std::atomic<bool>& cancelled) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(FetchError{FetchError::Kind::file, errno, file.string()});
    Sink sink;
    sink.fd = fd;
    sink.progress = &progress;
    sink.cancelled = &cancelled;
    auto done = transfer(url, limits, caFile_, sink);
    if (done && ::fsync(fd) != 0)
        done = std::unexpected(FetchError{FetchError::Kind::file, errno, {}});
    ::close(fd);
    if (!done) return std::unexpected(done.error());
    return sink.received;
}

}  // namespace duvela::platform
