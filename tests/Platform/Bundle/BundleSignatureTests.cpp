#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestKeyPair.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using Kind = BundleError::Kind;

using KeyPair = testing::TestKeyPair;

// The kind of failure, none when the copy verified.
std::optional<Kind> failureOf(const std::expected<void, BundleError>& verified) {
    if (verified) return std::nullopt;
    return verified.error().kind;
}

void makeCopy(const fs::path& folder) {
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "share" / "licenses");
    std::ofstream(folder / "bin" / "duvela", std::ios::binary) << std::string(
        "\x7f"
        "ELF program",
        12);
    std::ofstream(folder / "build-info") << "build=42\n";
    std::ofstream(folder / "share" / "licenses" / "third party.txt") << "abc";
}

TEST(BundleSignature, TheManifestListsEveryFileWithItsHashInPathOrder) {
    testing::TemporaryDirectory root;
    fs::create_directories(root.path() / "b" / "c");
    std::ofstream(root.path() / "b" / "c" / "z") << "abc";
    std::ofstream(root.path() / "a b") << "";
    std::ofstream(root.path() / "manifest") << "old";
    EXPECT_EQ(bundleManifest(root.path()),
              "duvela-manifest 1\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  a b\n"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  b/c/z\n");
}

TEST(BundleSignature, ASignedCopyVerifiesOnlyUnderItsOwnSigner) {
    testing::TemporaryDirectory root;
    const KeyPair maker(root.path(), "maker");
    const KeyPair stranger(root.path(), "stranger");
    ASSERT_TRUE(maker.publicKey && stranger.publicKey) << "openssl could not make a key";
    const fs::path copy = root.path() / "Duvela";
    makeCopy(copy);
    ASSERT_TRUE(writeBundleManifest(copy, maker.privatePEM));

    const BundleSignature ours(maker.publicKey);
    EXPECT_TRUE(ours.verify(copy));
    EXPECT_TRUE(ours.hasSameSigner(copy));
    EXPECT_EQ(failureOf(BundleSignature(stranger.publicKey).verify(copy)), Kind::badSignature);
    // An unsigned build has no signer, however good the copy.
    const BundleSignature unsigned_(std::nullopt);
    EXPECT_FALSE(unsigned_.hasSigner());
    EXPECT_EQ(failureOf(unsigned_.verify(copy)), Kind::noSigner);
    if (!BundleSignature::compiledInKey()) {
        EXPECT_FALSE(BundleSignature::compiledIn().hasSameSigner(copy));
    }

    // Signed by someone else: the manifest may be perfect, the signer is not ours.
    ASSERT_TRUE(writeBundleManifest(copy, stranger.privatePEM));
    EXPECT_FALSE(ours.hasSameSigner(copy));
    // Unsigned: the old signature goes with the old manifest.
    ASSERT_TRUE(writeBundleManifest(copy, std::nullopt));
    EXPECT_FALSE(fs::exists(copy / "manifest.sig"));
    EXPECT_EQ(failureOf(ours.verify(copy)), Kind::noManifest);
}

TEST(BundleSignature, AnyChangeToASignedCopyFailsIt) {
    testing::TemporaryDirectory root;
    const KeyPair maker(root.path(), "maker");
    ASSERT_TRUE(maker.publicKey) << "openssl could not make a key";
    const fs::path signedCopy = root.path() / "signed";
    makeCopy(signedCopy);
    ASSERT_TRUE(writeBundleManifest(signedCopy, maker.privatePEM));
    const BundleSignature ours(maker.publicKey);

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        Kind expected;
    };
    const Case cases[] = {
        {"a byte of the program",
         [](const fs::path& c) {
             std::fstream file(c / "bin" / "duvela",
                               std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(5);
             file.put('X');
         },
         Kind::contentMismatch},
        {"a missing file", [](const fs::path& c) { fs::remove(c / "build-info"); },
         Kind::contentMismatch},
        {"an extra file", [](const fs::path& c) { std::ofstream(c / "bin" / "helper") << "x"; },
         Kind::contentMismatch},
        {"a renamed file",
         [](const fs::path& c) { fs::rename(c / "build-info", c / "bin" / "build-info"); },
         Kind::contentMismatch},
        {"a file swapped for a link to the same bytes",
         [](const fs::path& c) {
             fs::copy_file(c / "build-info", c / ".." / "outside");
             fs::remove(c / "build-info");
             fs::create_symlink(c / ".." / "outside", c / "build-info");
         },
         Kind::unsupportedItem},
        {"an edited manifest",
         [](const fs::path& c) { std::ofstream(c / "manifest", std::ios::app) << "\n"; },
         Kind::badSignature},
        {"a missing signature", [](const fs::path& c) { fs::remove(c / "manifest.sig"); },
         Kind::noManifest},
        {"a short signature", [](const fs::path& c) { fs::resize_file(c / "manifest.sig", 63); },
         Kind::noManifest},
    };
    for (const auto& c : cases) {
        const fs::path copy = root.path() / "copy";
        fs::remove_all(copy);
        fs::remove(root.path() / "outside");
        fs::copy(signedCopy, copy, fs::copy_options::recursive);
        ASSERT_TRUE(ours.verify(copy)) << c.name;
        c.change(copy);
        const auto verified = ours.verify(copy);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().kind, c.expected) << c.name;
        EXPECT_FALSE(ours.hasSameSigner(copy)) << c.name;
    }
}

TEST(BundleSignature, SigningNeedsAnEd25519PrivateKey) {
    testing::TemporaryDirectory root;
    makeCopy(root.path() / "copy");
    std::ofstream(root.path() / "not a key.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n";
    for (const auto& key : {root.path() / "not a key.pem", root.path() / "absent.pem"}) {
        const auto written = writeBundleManifest(root.path() / "copy", key);
        ASSERT_FALSE(written) << key;
        EXPECT_EQ(written.error().kind, Kind::badKey) << key;
    }
    EXPECT_FALSE(fs::exists(root.path() / "copy" / "manifest"));
}

TEST(BundleSignature, KeysAreSixtyFourHexDigits) {
    BundlePublicKey expected{};
    expected.fill(0xAB);
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i % 2 ? "AB" : "ab";
    EXPECT_EQ(parseBundleKey(hex), expected);
    for (const auto* bad :
         {"", "abc", "zz00000000000000000000000000000000000000000000000000000000000000"})
        EXPECT_EQ(parseBundleKey(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace duvela::platform
