// Whether an installed copy of the application is an intact copy signed by the application's
// maker. A copy's folder holds `manifest` (one line per regular file: its SHA-256 and its path
// inside the folder, sorted by path) and `manifest.sig` (an Ed25519 signature of the manifest's
// bytes). A copy verifies when the signature is good under the key built into this program and the
// folder holds exactly the files of the manifest with their hashes: a changed byte, a missing
// file, an extra file, a link or any other kind of item fails it. A build without a key (an
// unsigned build) has no signer: every check answers false.
//
// Plain functions over the file system; they read whole folders, so call them off the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace duvela::platform {

struct BundleError {
    enum class Kind {
        noSigner,         // this build has no key
        noManifest,       // the manifest or its signature is missing or unreadable
        badSignature,     // the signature does not verify under the key
        contentMismatch,  // the folder's files differ from the manifest; `detail` names one
        unsupportedItem,  // a link or special file in the folder; `detail` names it
        badKey,           // the signing key is not a readable Ed25519 private key
        system,           // a file operation failed; `code` is the errno
    };
    Kind kind = Kind::system;
    int code = 0;
    std::string detail;
    std::string description() const;
    friend bool operator==(const BundleError&, const BundleError&) = default;
};

using BundlePublicKey = std::array<std::uint8_t, 32>;

class BundleSignature {
  public:
    static constexpr std::string_view manifestName = "manifest";
    static constexpr std::string_view signatureName = "manifest.sig";

    // The key built into this program; none in an unsigned build.
    static std::optional<BundlePublicKey> compiledInKey();
    static BundleSignature compiledIn() { return BundleSignature(compiledInKey()); }

    explicit BundleSignature(std::optional<BundlePublicKey> key) : key_(key) {}

    bool hasSigner() const { return key_.has_value(); }
    // Why the copy at `folder` does not verify, or nothing when it does.
    std::expected<void, BundleError> verify(const std::filesystem::path& folder) const;
    // Whether the copy at `folder` is intact and signed by this program's signer.
    bool hasSameSigner(const std::filesystem::path& folder) const {
        return verify(folder).has_value();
    }
    // Why the downloaded archive at `file` is not `length` bytes signed by this program's signer,
    // or nothing when it is. The signature (base64) covers the archive's SHA-256 and length, so
    // the archive is read once, in pieces, whatever its size.
    std::expected<void, BundleError> verifyArchive(const std::filesystem::path& file,
                                                   std::uint64_t length,
                                                   std::string_view signatureBase64) const;

  private:
    std::optional<BundlePublicKey> key_;
};

// The manifest text of the folder's files as they are now (the manifest and its signature left
// out).
std::expected<std::string, BundleError> bundleManifest(const std::filesystem::path& folder);

// Writes the folder's manifest and, given a PEM Ed25519 private key file, its signature; without a
// key any old signature is removed. For packaging and tests: the program never holds a private key.
std::expected<void, BundleError> writeBundleManifest(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& privateKeyPEM);

// The base64 signature of the archive at `file` for its feed item, made with a PEM Ed25519
// private key file. For the release command: the program never holds a private key.
std::expected<std::string, BundleError> signArchive(const std::filesystem::path& file,
                                                    const std::filesystem::path& privateKeyPEM);

// 64 hex digits to a key; none for anything else.
std::optional<BundlePublicKey> parseBundleKey(std::string_view hex);

}  // namespace duvela::platform
