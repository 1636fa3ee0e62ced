/*
 * Writes a small text record when a fatal signal arrives, then lets the signal end the process.
 * install() does the preparation in advance: it stores the folder path, warms up the unwinder,
 * sets the alternate stack and only then installs the handler. onFatalSignal() builds the path and
 * header in local buffers through Writer, with recordName() and civil() turning the clock into a
 * UTC name without the C library's date functions. The stored path is the state the two sides
 * share.
 */
#include "Duvela/Support/CrashRecorder.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace duvela::CrashRecorder {

namespace {

constexpr std::array<int, 5> fatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t pathCapacity = 4096;
char folderPath[pathCapacity];
std::size_t folderLength = 0;

// Appends without allocating; the buffers are sized so nothing is cut.
struct Writer {
    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    void text(const char* s) {
        while (*s && length + 1 < capacity) out[length++] = *s++;
        out[length] = '\0';
    }
    // Digits are collected backwards and padded before the sign goes on, so -5 at width 4 becomes
    // -0005. Stopping at 23 leaves the buffer's last place for the sign.
    void digits(long long value, int width) {
        char buffer[24];
        int n = 0;
        const bool negative = value < 0;
        // Negating as unsigned keeps the smallest long long from overflowing.
        unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
        do {
            buffer[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && n < 23);
        while (n < width && n < 23) buffer[n++] = '0';
        if (negative) buffer[n++] = '-';
        while (n > 0 && length + 1 < capacity) out[length++] = buffer[--n];
        out[length] = '\0';
    }
};

// Days since 1970-01-01 to a civil date (the well-known arithmetic, no library call).
void civil(long long days, long long& year, unsigned& month, unsigned& day) {
    // Counts from 1 March of year 0, so that a leap day comes last in its year. Day 0 becomes
    // 719468: era 4, year 369 of it and day 306, which gives month 1, day 1 and 1969, raised to
    // 1970 because January belongs to the next civil year.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    year = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // An interrupted write is tried again, and a short one goes on from where it stopped;
        // another failure drops the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void onFatalSignal(int signal) {
    const int savedErrno = errno;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char path[pathCapacity + 64];
    Writer writer{path, sizeof path};
    writer.text(folderPath);
    writer.text("/");
    writer.length +=
        recordName(now.tv_sec, ::getpid(), path + writer.length, sizeof path - writer.length);
    // O_EXCL and O_NOFOLLOW keep an existing file or link of that name from being written to. When
    // the open fails, the record is left out and the signal still takes its course.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char header[128];
        Writer line{header, sizeof header};
        line.text("Duvela crash\nsignal ");
        line.digits(signal, 1);
        line.text("\npid ");
        line.digits(::getpid(), 1);
        line.text("\ntime ");
        line.digits(now.tv_sec, 1);
        line.text("\nstack\n");
        writeAll(fd, header, line.length);
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    errno = savedErrno;
    // The handler was installed to run once: the signal now ends the process as it would have.
    ::raise(signal);
}

}  // namespace

std::size_t recordName(long long seconds, long pid, char* out, std::size_t capacity) {
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // Rounds down before 1970 too: second -1 gives day -1 and 86399 within the day, so 23:59:59.
    const long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long inDay = seconds - days * 86400;
    civil(days, year, month, day);
    Writer writer{out, capacity};
    writer.text("Duvela-");
    writer.digits(year, 4);
    writer.text("-");
    writer.digits(month, 2);
    writer.text("-");
    writer.digits(day, 2);
    writer.text("-");
    writer.digits(inDay / 3600, 2);
    writer.digits(inDay / 60 % 60, 2);
    writer.digits(inDay % 60, 2);
    writer.text("-");
    writer.digits(pid, 1);
    writer.text(".crash");
    return writer.length;
}

bool install(const std::filesystem::path& folder) {
    const std::string text = folder.string();
    if (text.empty() || text.size() >= pathCapacity) return false;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    // The path must be in place before the handlers are, and the size check above leaves room for
    // its terminator.
    std::memcpy(folderPath, text.c_str(), text.size() + 1);
    folderLength = text.size();

    // The first unwind loads the unwinder (and may allocate): do it now, not in the handler.
    void* frames[2];
    ::backtrace(frames, 2);

    // Static, because the signal stack must outlive this call.
    static std::array<char, 64 * 1024> alternateStack;
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    // SA_RESETHAND restores the default action on entry, and SA_NODEFER leaves the signal
    // unblocked, so the raise at the handler's end takes effect at once.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : fatalSignals) ::sigaction(signal, &action, nullptr);
    return true;
}

}  // namespace duvela::CrashRecorder
