// The trash double: records what was moved and answers with a failure the test sets.
#pragma once

#include <optional>
#include <vector>

#include "Platform/Trash/Trash.h"

namespace duvela::platform {

class RecordingTrash final : public Trash {
  public:
    std::expected<std::filesystem::path, TrashError> moveToTrash(
        const std::filesystem::path& item) override {
        if (failure) return std::unexpected(*failure);
        moved.push_back(item);
        return std::filesystem::path("/trash") / item.filename();
    }

    std::optional<TrashError> failure;
    std::vector<std::filesystem::path> moved;
};

}  // namespace duvela::platform
