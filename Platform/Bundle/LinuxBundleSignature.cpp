// The hashing, walking and Ed25519 halves of the bundle signature, over OpenSSL 3.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Bundle/BundleSignature.h"

namespace duvela::platform {

namespace {

namespace fs = std::filesystem;

// First line of each manifest and part of the signed bytes. verify compares whole texts, so
// changing it makes manifests already written fail.
constexpr std::string_view header = "duvela-manifest 1\n";
// The fixed length of an Ed25519 signature. It also bounds the signature file that verify reads
// and the base64 text that decodeBase64 accepts.
constexpr std::size_t signatureBytes = 64;
// A manifest larger than this is not one of ours.
constexpr off_t maxManifestBytes = 16 << 20;

// Lets a unique_ptr release the OpenSSL object on each return path, early failures included.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// The result converts to std::expected with any value type, so functions that return text, a key
// or nothing can all use it.
std::unexpected<BundleError> failure(BundleError::Kind kind, int code = 0,
                                     std::string detail = {}) {
    return std::unexpected(BundleError{kind, code, std::move(detail)});
}

// Owns one open descriptor and closes it on scope exit. A negative value from a failed open may be
// stored; callers test get() before use. Copying is deleted because two owners would close the
// same number twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Hashes the file in 64 KiB pieces, so memory use does not grow with its size. `name` serves only
// as the detail of an error; the file is opened by `file`.
std::expected<std::string, BundleError> sha256Hex(const fs::path& file, const std::string& name) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, even if it
    // became one after bundleManifest looked at its type.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return failure(BundleError::Kind::system, errno, name);
    Digest context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return failure(BundleError::Kind::system, ENOMEM, name);
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data came, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(BundleError::Kind::system, errno, name);
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return failure(BundleError::Kind::system, EIO, name);
    // Digits must stay lowercase: manifests and archive statements are compared or verified byte
    // for byte. A byte 0x3f becomes "3f", and the 32 bytes of SHA-256 become 64 characters.
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

// A regular file read whole, at most `limit` bytes; none when it is missing or no regular file.
std::optional<std::string> readSmallFile(const fs::path& path, off_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts {};
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that is read below. The limit is checked before the buffer is allocated.
    if (fd.get() < 0 || ::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        facts.st_size > limit)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(facts.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file before the reported size means the file shrank meanwhile; a partial text is
        // never returned.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old content or the complete new one, not a half-written file.
std::expected<void, BundleError> writeFile(const fs::path& path, std::string_view bytes) {
    // The same folder keeps the rename within one file system, which rename requires. mkstemp
    // replaces the six X characters in place, so `temporary` then holds the real name.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failure(BundleError::Kind::system, errno, path.filename().string());
    // mkstemp creates the file for its owner alone; the finished file must be readable by other
    // users too.
    bool written = ::fchmod(fd, 0644) == 0;
    while (written && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        // A write may take fewer bytes than offered; dropping the written ones lets the loop
        // continue with the rest.
        if (written) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Saved before close, which can overwrite errno. A failing close counts as a failed write, but
    // does not replace an earlier error.
    int code = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        code = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        code = errno;
    }
    // A temporary left in the folder would be listed by the next bundleManifest as an ordinary
    // file.
    if (!written) {
        ::unlink(temporary.c_str());
        return failure(BundleError::Kind::system, code, path.filename().string());
    }
    return {};
}

// What an archive's signature covers: its digest and its length, so that a verifier streams it.
std::expected<std::string, BundleError> archiveStatement(const fs::path& file) {
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0)
        return failure(BundleError::Kind::system, errno, file.filename().string());
    const auto hash = sha256Hex(file, file.filename().string());
    if (!hash) return std::unexpected(hash.error());
    // The result is the title line, then 64 hex digits, two spaces and the decimal length, such as
    // "1024". Signer and verifier both build it here, so the format cannot differ between them.
    // The title differs from the manifest's header, so a manifest's signature does not fit an
    // archive.
    return "duvela-archive 1\n" + *hash + "  " + std::to_string(facts.st_size) + "\n";
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // EVP_DecodeBlock works on whole groups of four characters. The upper bound keeps the
    // allocation small and the cast to int in range.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * signatureBytes)
        return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The block decoder counts the padding as zero bytes.
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // A 64-byte signature is 88 characters ending in "==": 22 groups decode to 66 bytes, and
    // removing 2 for the padding leaves 64.
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

std::expected<Key, BundleError> readPrivateKey(const fs::path& pem) {
    FILE* file = std::fopen(pem.c_str(), "re");
    if (file == nullptr) return failure(BundleError::Kind::badKey, errno);
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    // Other key types can be read from PEM as well, so the type is checked before the key is used.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return failure(BundleError::Kind::badKey);
    return key;
}

// Ed25519 signs the whole message in one call and does its own hashing, hence the null digest type
// and no update steps. `length` goes in as the buffer's size and comes back as the bytes written.
std::expected<std::string, BundleError> signBytes(EVP_PKEY* key, std::string_view bytes) {
    const Digest context(EVP_MD_CTX_new());
    std::string signature(signatureBytes, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        length != signatureBytes)
        return failure(BundleError::Kind::badKey);
    return signature;
}

bool verifyBytes(const BundlePublicKey& publicKey, std::string_view signature,
                 std::string_view bytes) {
    const Key key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    const Digest context(EVP_MD_CTX_new());
    // Only 1 means a good signature; OpenSSL reports a mismatch as 0 and other failures possibly
    // as negative values, which a plain truth test would accept.
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

}  // namespace

// Walks the folder, collects the regular files, sorts them and then hashes each one. Both
// writeBundleManifest and verify use this text, so equal folders must give equal bytes.
std::expected<std::string, BundleError> bundleManifest(const fs::path& folder) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error) return failure(BundleError::Kind::system, error.value(), folder.string());
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return failure(BundleError::Kind::system, error.value(), folder.string());
        const auto name = walk->path().lexically_relative(folder).generic_string();
        // symlink_status reports a link as a link instead of its target, so the type check below
        // can reject it.
        const auto type = walk->symlink_status(error).type();
        if (error) return failure(BundleError::Kind::system, error.value(), name);
        // Directories get no line of their own, so an empty one does not change the manifest.
        if (type == fs::file_type::directory) continue;
        // A line break in a name would split its entry and could pass for a second one.
        if (type != fs::file_type::regular || name.find('\n') != std::string::npos)
            return failure(BundleError::Kind::unsupportedItem, 0, name);
        // The name is relative to the folder, so only the two files at its top are left out;
        // "sub/manifest" is hashed like any other.
        if (name == BundleSignature::manifestName || name == BundleSignature::signatureName)
            continue;
        files.emplace_back(name, walk->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check. Without this test a partial walk would pass for a complete one.
    if (error) return failure(BundleError::Kind::system, error.value(), folder.string());
    // Directory order is unspecified. Sorting by the name's bytes makes the text depend on the
    // files alone.
    std::sort(files.begin(), files.end());
    std::string manifest(header);
    for (const auto& [name, path] : files) {
        const auto hash = sha256Hex(path, name);
        if (!hash) return std::unexpected(hash.error());
        manifest += *hash + "  " + name + "\n";
    }
    return manifest;
}

std::expected<void, BundleError> BundleSignature::verify(const fs::path& folder) const {
    if (!key_) return failure(BundleError::Kind::noSigner);
    const auto manifest = readSmallFile(folder / manifestName, maxManifestBytes);
    const auto signature = readSmallFile(folder / signatureName, signatureBytes);
    if (!manifest || !signature || signature->size() != signatureBytes)
        return failure(BundleError::Kind::noManifest);

    // The signature is checked before the folder is walked, so hashing starts only for a manifest
    // the signer approved.
    if (!verifyBytes(*key_, *signature, *manifest)) return failure(BundleError::Kind::badSignature);

    const auto actual = bundleManifest(folder);
    if (!actual) return std::unexpected(actual.error());
    if (*actual == *manifest) return {};
    // Name the first line that differs, for the log.
    std::size_t at = 0;
    while (at < actual->size() && at < manifest->size() && (*actual)[at] == (*manifest)[at]) ++at;
    // Searching back from the character before the difference finds the break that ends the
    // previous line, even when the difference is at a line's first character or at its closing
    // break.
    const auto lineStart = actual->rfind('\n', at == 0 ? 0 : at - 1);
    const auto from = lineStart == std::string::npos ? 0 : lineStart + 1;
    const auto line = actual->substr(from, actual->find('\n', from) - from);
    // The path starts after 64 hex digits and two spaces, at index 66. If the folder's text ended
    // first, the line is empty and the fixed words are used.
    return failure(BundleError::Kind::contentMismatch, 0,
                   line.size() > 66 ? line.substr(66) : std::string("(a file is missing)"));
}

// Manifest and signature are both made in memory before anything is written, so an unreadable file
// or a bad key leaves the folder as it was.
std::expected<void, BundleError> writeBundleManifest(const fs::path& folder,
                                                     const std::optional<fs::path>& privateKeyPEM) {
    const auto manifest = bundleManifest(folder);
    if (!manifest) return std::unexpected(manifest.error());
    std::string signature;
    if (privateKeyPEM) {
        const auto key = readPrivateKey(*privateKeyPEM);
        if (!key) return std::unexpected(key.error());
        auto signed_ = signBytes(key->get(), *manifest);
        if (!signed_) return std::unexpected(signed_.error());
        signature = std::move(*signed_);
    }
    if (auto written = writeFile(folder / BundleSignature::manifestName, *manifest); !written)
        return written;
    if (privateKeyPEM) return writeFile(folder / BundleSignature::signatureName, signature);
    // An absent signature is the normal case here, and removing it is not an error.
    std::error_code ignored;
    fs::remove(folder / BundleSignature::signatureName, ignored);
    return {};
}

}  // namespace duvela::platform

namespace duvela::platform {

std::expected<void, BundleError> BundleSignature::verifyArchive(
    const fs::path& file, std::uint64_t length, std::string_view signatureBase64) const {
    if (!key_) return failure(BundleError::Kind::noSigner);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return failure(BundleError::Kind::system, error.value(), file.filename().string());
    // Comparing lengths first rejects a truncated or oversized download without hashing it.
    if (size != length)
        return failure(BundleError::Kind::contentMismatch, 0,
                       "length " + std::to_string(size) + " of " + std::to_string(length));
    const auto signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != signatureBytes)
        return failure(BundleError::Kind::badSignature);
    // Rebuilt from the file on disk, so a changed byte yields another digest and the signature no
    // longer fits.
    const auto statement = archiveStatement(file);
    if (!statement) return std::unexpected(statement.error());
    if (!verifyBytes(*key_, *signature, *statement))
        return failure(BundleError::Kind::badSignature);
    return {};
}

std::expected<std::string, BundleError> signArchive(const fs::path& file,
                                                    const fs::path& privateKeyPEM) {
    const auto key = readPrivateKey(privateKeyPEM);
    if (!key) return std::unexpected(key.error());
    const auto statement = archiveStatement(file);
    if (!statement) return std::unexpected(statement.error());
    const auto signature = signBytes(key->get(), *statement);
    if (!signature) return std::unexpected(signature.error());
    // For 64 bytes this is 4 * 22 + 1 = 89: 88 characters and the closing zero byte that
    // EVP_EncodeBlock writes.
    std::string text(4 * ((signature->size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(signature->data()),
                                  static_cast<int>(signature->size()));
    // The returned count leaves out the zero byte, so this trims the text to the 88 characters
    // that verifyArchive decodes.
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace duvela::platform
