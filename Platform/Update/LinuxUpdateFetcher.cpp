// libcurl for the updater's downloads. Each call makes its own easy handle, so calls on different
// threads share nothing.
//
// libcurl is opened for the transfers and closed after the last one: with what it pulls in (a
// second TLS library, Kerberos, LDAP, SSH, ...) it costs the program about 3.5 MiB of mapped and
// relocated pages, for a check that runs once a day while the program streams in between.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/Update/UpdateFetcher.h"

namespace duvela::platform {

namespace {

// The functions of the open library. One is shared by the transfers that overlap; the last to
// finish closes it.
class Curl {
  public:
    // Hands out the library that is already open, or opens, binds and starts a new one. The lock
    // covers the whole sequence, so two threads cannot both open a first copy. The caller must
    // hold the returned pointer for as long as it uses any of the functions.
    static std::expected<std::shared_ptr<const Curl>, std::string> acquire() {
        const std::lock_guard lock(mutex());
        // lock() gives nothing once the last user has let go, even if the destructor of that copy
        // is still waiting for the mutex.
        if (auto open = current().lock()) return open;
        // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the open rather
        // than a later call. RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded
        // afterwards.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            return std::unexpected(std::string("libcurl: ") + (why ? why : "not found"));
        }
        // From here on the object owns the library handle, so the early returns below close it
        // through the destructor.
        std::shared_ptr<Curl> curl(new Curl(library));
        if (!curl->bind()) return std::unexpected(std::string("libcurl: a function is missing"));
        if (curl->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return std::unexpected(std::string("libcurl: it cannot start"));
        curl->initialised_ = true;
        // Published only after a successful start, so later callers never get a copy that is half
        // set up.
        current() = curl;
        return curl;
    }

    // A copy would close the same library handle a second time.
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    ~Curl() {
        // libcurl counts its starts, so a copy opened while this one closes stays started.
        const std::lock_guard lock(mutex());
        // A copy that failed to bind or start must not be cleaned up; globalCleanup may even be
        // null then.
        if (initialised_) globalCleanup();
        ::dlclose(library_);
    }

    CURLcode (*globalInit)(long) = nullptr;
    void (*globalCleanup)() = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    // Variadic, so the compiler does not convert arguments: a number must be passed as exactly the
    // long or curl_off_t the option expects, which is why the calls use 1L and casts.
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;

  private:
    explicit Curl(void* library) : library_(library) {}

    template <typename F>
    bool bind(F& function, const char* name) {
        // The member's own type gives the signature, so each name must be paired with the member
        // declared for that function.
        function = reinterpret_cast<F>(::dlsym(library_, name));
        return function != nullptr;
    }
    // Stops at the first missing function, leaving the later pointers null.
    bool bind() {
        return bind(globalInit, "curl_global_init") && bind(globalCleanup, "curl_global_cleanup") &&
               bind(easyInit, "curl_easy_init") && bind(easyCleanup, "curl_easy_cleanup") &&
               bind(easySetopt, "curl_easy_setopt") && bind(easyPerform, "curl_easy_perform") &&
               bind(easyGetinfo, "curl_easy_getinfo") && bind(easyStrerror, "curl_easy_strerror");
    }
    // Recursive: a copy that fails to open is destroyed while `acquire` holds it.
    static std::recursive_mutex& mutex() {
        static std::recursive_mutex m;
        return m;
    }
    // Weak, so that this record does not keep the library open between transfers.
    static std::weak_ptr<Curl>& current() {
        static std::weak_ptr<Curl> open;
        return open;
    }

    void* library_;
    bool initialised_ = false;
};

// What a transfer writes into and how much it may.
struct Sink {
    std::uint64_t maxBytes = 0;
    // Bytes accepted so far; a chunk counts only once it has been stored whole.
    std::uint64_t received = 0;
    // The destination when set; otherwise the bytes go to fd.
    std::string* text = nullptr;
    int fd = -1;
    int writeErrno = 0;
    bool tooLarge = false;
    const UpdateFetcher::Progress* progress = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    // These marks record why a callback stopped the transfer, as libcurl's result code alone does
    // not tell it.
    bool wasCancelled = false;
};

// Receives each chunk of the body. Any return other than the chunk's size makes libcurl abort, so
// 0 means stop and the sink holds the reason.
std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    // Checked before storing, so the limit is never passed: with a maximum of 100 and 90 received,
    // a chunk of 16 is refused whole. This also covers a server that announces no length.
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
                // A write of 0 bytes sets no errno, so it is reported as a full disk; a zero here
                // would hide the failure from transfer().
                sink->writeErrno = n < 0 ? errno : ENOSPC;
                return 0;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    sink->received += bytes;
    // The pointer may be set while the function behind it is empty, and calling an empty
    // std::function throws. The second argument is the allowed maximum, not a size the server
    // gave.
    if (sink->progress != nullptr && *sink->progress)
        (*sink->progress)(sink->received, sink->maxBytes);
    return bytes;
}

// libcurl calls this regularly, also while no data arrives, so a cancel takes effect on a stalled
// connection too. A nonzero return aborts the transfer.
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
    // Declared before the handle, and so destroyed after it: easyCleanup must run while the
    // library is still loaded.
    auto opened = Curl::acquire();
    if (!opened) return std::unexpected(FetchError{FetchError::Kind::network, 0, opened.error()});
    const Curl& curl = **opened;
    const auto cleanup = [&curl](CURL* handle) { curl.easyCleanup(handle); };
    std::unique_ptr<CURL, decltype(cleanup)> easy(curl.easyInit(), cleanup);
    if (!easy) return std::unexpected(FetchError{FetchError::Kind::network, 0, "curl"});
    CURL* h = easy.get();
    const auto set = curl.easySetopt;
    char errors[CURL_ERROR_SIZE] = {};
    set(h, CURLOPT_ERRORBUFFER, errors);
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file of its own the transfer uses libcurl's default certificate authorities.
    if (caFile) set(h, CURLOPT_CAINFO, caFile->c_str());
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_CONNECTTIMEOUT, 30L);
    set(h, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeoutS));
    // Fewer than one byte a second for the stall time counts as a stall.
    set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeoutS));
    set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    set(h, CURLOPT_FAILONERROR, 0L);
    set(h, CURLOPT_USERAGENT, "Duvela updater");
    set(h, CURLOPT_WRITEFUNCTION, write);
    set(h, CURLOPT_WRITEDATA, &sink);
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, transferInfo);
    set(h, CURLOPT_XFERINFODATA, &sink);
    sink.maxBytes = limits.maxBytes;
    // Blocks until the transfer ends and runs both callbacks on this thread, so the sink needs no
    // lock.
    const CURLcode code = curl.easyPerform(h);
    long status = 0;
    curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The sink's marks are read before the result code, because a stop from a callback reaches
    // libcurl only as a general abort or write error.
    if (sink.wasCancelled) return std::unexpected(FetchError{FetchError::Kind::cancelled, 0, {}});
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(FetchError{FetchError::Kind::tooLarge, 0, {}});
    if (sink.writeErrno != 0)
        return std::unexpected(FetchError{FetchError::Kind::file, sink.writeErrno, {}});
    if (code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(FetchError{FetchError::Kind::timedOut, static_cast<int>(code), {}});
    // The error buffer holds the more precise text when libcurl filled it; otherwise the general
    // text for the code is used. Either is copied before the library can close.
    if (code != CURLE_OK)
        return std::unexpected(FetchError{FetchError::Kind::network, static_cast<int>(code),
                                          errors[0] != '\0' ? errors : curl.easyStrerror(code)});
    // Redirects have been followed, so this is the last answer's status. HTTP errors do not fail
    // the transfer itself, so the body of an error page may already be in the sink.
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

// The text is handed out only after a complete transfer; a partial one is dropped with the error.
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
    // O_EXCL demands a new file, so an existing one is neither overwritten nor continued. A failed
    // transfer leaves its file behind, and a retry at the same path then fails with EEXIST until
    // the caller removes it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(FetchError{FetchError::Kind::file, errno, file.string()});
    Sink sink;
    sink.fd = fd;
    sink.progress = &progress;
    sink.cancelled = &cancelled;
    auto done = transfer(url, limits, caFile_, sink);
    // Success is reported only once the data has been flushed to the disk. The errno is taken
    // here, before close can change it.
    if (done && ::fsync(fd) != 0)
        done = std::unexpected(FetchError{FetchError::Kind::file, errno, {}});
    ::close(fd);
    if (!done) return std::unexpected(done.error());
    // The file began empty and only whole chunks were counted, so this is its length.
    return sink.received;
}

}  // namespace duvela::platform
