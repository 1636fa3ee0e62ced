// Shared pieces of the support tests: a throwaway Ed25519 signer for installed copies, and small
// file helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

// A key pair made with the openssl tool: the private key's PEM file and the raw public key.
struct TestSigner {
    std::filesystem::path privatePEM;
    std::optional<platform::BundlePublicKey> publicKey;

    explicit TestSigner(const std::filesystem::path& folder) : privatePEM(folder / "signer.pem") {
        platform::LinuxProcessRunner runner;
        platform::ProcessOptions options;
        options.timeoutNs = 30'000'000'000;
        const auto der = folder / "signer.der";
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
        if (bytes.size() < 32) return;
        platform::BundlePublicKey key{};
        std::copy(bytes.end() - 32, bytes.end(), key.begin());
        publicKey = key;
    }

    platform::BundleSignature signature() const { return platform::BundleSignature(publicKey); }
};

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// A copy of the application: the program and its build-info file, signed when a key is given.
inline bool makeSignedCopy(const std::filesystem::path& folder, const std::string& version,
                           const std::optional<std::filesystem::path>& key) {
    writeFile(folder / "bin" / "duvela", "#!/bin/sh\necho duvela " + version + "\n");
    ::chmod((folder / "bin" / "duvela").c_str(), 0755);
    writeFile(folder / "build-info", "version=" + version + "\n");
    return platform::writeBundleManifest(folder, key).has_value();
}

// Every path below `root` (relative, links not followed), with "/" after folders.
inline std::set<std::string> listing(const std::filesystem::path& root) {
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        std::string name = it->path().lexically_relative(root).string();
        if (it->is_directory() && !it->is_symlink()) name += "/";
        paths.insert(name);
    }
    return paths;
}

}  // namespace duvela::testing
