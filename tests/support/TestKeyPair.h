// A throwaway Ed25519 key pair made with the openssl tool, for tests that sign a copy of the
// application: the private key's PEM file in a folder of the test's own, and the raw public key
// (absent when the tool failed).
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

struct TestKeyPair {
    std::filesystem::path privatePEM;
    std::optional<platform::BundlePublicKey> publicKey;

    TestKeyPair(const std::filesystem::path& folder, const std::string& name)
        : privatePEM(folder / (name + ".pem")) {
        platform::LinuxProcessRunner runner;
        platform::ProcessOptions options;
        options.timeoutNs = 30'000'000'000;
        const auto der = folder / (name + ".der");
        if (!runner
                 .run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out",
                       privatePEM.string()},
                      options)
                 .exitedCleanly() ||
            !runner
                 .run({"/usr/bin/openssl", "pkey", "-in", privatePEM.string(), "-pubout",
                       "-outform", "DER", "-out", der.string()},
                      options)
                 .exitedCleanly())
            return;
        const std::string bytes = fileContents(der);
        // The DER form ends with the 32 raw bytes of the key.
        if (bytes.size() < 32) return;
        platform::BundlePublicKey key{};
        std::copy(bytes.end() - 32, bytes.end(), key.begin());
        publicKey = key;
    }
};

}  // namespace duvela::testing
