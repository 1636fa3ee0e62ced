// The Secret Service backend (libsecret): items live in the user's default collection (the login
// keyring) with the attributes "service", "account" and "accessibility". A locked collection or
// item answers with a failure status, never "no item", and nothing ever prompts: a headless run
// cannot answer a prompt, and a secret is never written anywhere else instead.
#pragma once

#include "Platform/Secret/SecretBackend.h"

namespace duvela::platform {

class LinuxSecretBackend final : public SecretBackend {
  public:
    std::expected<Bytes, std::int32_t> copyData(const std::string& service,
                                                const std::string& account) override;
    std::expected<std::vector<SecretItemAttributes>, std::int32_t> copyAttributes(
        const std::string& service) override;
    std::int32_t update(const std::string& service, const std::string& account, const Bytes& data,
                        const std::optional<std::string>& accessibility) override;
    std::int32_t add(const std::string& service, const std::string& account, const Bytes& data,
                     const std::string& accessibility) override;
    std::int32_t remove(const std::string& service, const std::string& account) override;
    // One search that brings the secrets with it.
    std::expected<std::map<std::string, Bytes>, std::int32_t> copyAll(
        const std::string& service) override;
};

}  // namespace duvela::platform
