#include "DuvelaMacCore/Checks/ReportCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "DuvelaBase/WriteAll.h"

namespace duvela::ReportCopy {

namespace {

using SupportReport::FileError;

// Copies `source` into the new file `target`; the error, if any, names the path it concerns.
std::expected<void, FileError> copyInto(const std::filesystem::path& source,
                                        const std::filesystem::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return std::unexpected(FileError{errno, source});
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return std::unexpected(FileError{error, target});
    }
    std::expected<void, FileError> result;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = std::unexpected(FileError{errno, source});
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            result = std::unexpected(FileError{errno, target});
            break;
        }
    }
    // A full disk may show only here, when the written blocks are allocated.
    if (result && ::fsync(out) != 0) result = std::unexpected(FileError{errno, target});
    if (::close(out) != 0 && result) result = std::unexpected(FileError{errno, target});
    ::close(in);
    return result;
}

}  // namespace

std::filesystem::path hiddenSibling(const std::filesystem::path& destination) {
    const auto unique = SupportReport::uniqueFolder({}).filename().string();
    return destination.parent_path() / ("." + unique + "-" + destination.filename().string());
}

std::expected<void, FileError> copy(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
    const auto sibling = hiddenSibling(destination);
    auto copied = copyInto(source, sibling);
    if (copied && ::rename(sibling.c_str(), destination.c_str()) != 0)
        copied = std::unexpected(FileError{errno, destination});
    if (!copied) ::unlink(sibling.c_str());
    // The hidden sibling is ours, not the person's: what failed there failed for the file they
    // chose.
    if (!copied && copied.error().path == sibling) copied.error().path = destination;
    return copied;
}

}  // namespace duvela::ReportCopy
