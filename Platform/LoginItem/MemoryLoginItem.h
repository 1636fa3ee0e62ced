// The login-item double: its status in memory, and a failure the test sets for the next changes.
#pragma once

#include <optional>

#include "Platform/LoginItem/LoginItem.h"

namespace duvela::platform {

class MemoryLoginItem final : public LoginItem {
  public:
    LoginItemStatus status() override { return current; }
    std::expected<void, LoginItemError> enable() override;
    std::expected<void, LoginItemError> disable() override;

    LoginItemStatus current = LoginItemStatus::notRegistered;
    std::optional<LoginItemError> failure;  // every change fails with it while set
    int changes = 0;
};

}  // namespace duvela::platform
