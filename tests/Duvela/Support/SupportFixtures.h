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
#include "tests/support/TestKeyPair.h"

namespace duvela::testing {

// The application's signer in a test: a throwaway key pair and the signature check over its key.
struct TestSigner : TestKeyPair {
    explicit TestSigner(const std::filesystem::path& folder) : TestKeyPair(folder, "signer") {}

    platform::BundleSignature signature() const { return platform::BundleSignature(publicKey); }
};

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// A copy of the application: the program and its build-info.json, signed when a key is given.
inline bool makeSignedCopy(const std::filesystem::path& folder, const std::string& version,
                           const std::optional<std::filesystem::path>& key) {
    writeFile(folder / "bin" / "duvela", "#!/bin/sh\necho duvela " + version + "\n");
    ::chmod((folder / "bin" / "duvela").c_str(), 0755);
    writeFile(folder / "build-info.json", "{\"version\": \"" + version + "\"}");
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
