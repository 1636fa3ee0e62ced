// The maker of virtual displays through the virtual-display classes of a class registry. Before
// any use it checks that every class exists and answers every message it will send with the
// expected type encoding; only then does it build a display, and it reports the classes as found.
// It writes no log: its diagnostics and replacement results are maps the session logs. Owned by
// the session (or the engine, which asks whether displays can be made); main thread only, except
// the termination queue on which the system's termination block runs.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "DuvelaMacCore/Display/VirtualDisplayProvider.h"
#include "Platform/Display/ObjectRuntime.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class CGVirtualDisplayProvider final : public VirtualDisplayProvider {
  public:
    struct SelectorRow {
        std::string_view className;
        std::string_view selector;
        std::optional<std::string_view> encoding;
    };

    static constexpr std::string_view providerName = "CGVirtualDisplay（非公開API）";
    static constexpr std::string_view terminationQueueName = "duvela.virtual-display.termination";
    static constexpr std::array<std::string_view, 4> classNames = {
        "CGVirtualDisplayDescriptor", "CGVirtualDisplaySettings", "CGVirtualDisplayMode",
        "CGVirtualDisplay"};
    static const std::array<SelectorRow, 17> requiredSelectors;
    static const std::array<SelectorRow, 14> readBackSelectors;

    // The owner gives the serial termination queue ("duvela.virtual-display.termination").
    explicit CGVirtualDisplayProvider(std::shared_ptr<platform::ObjectRuntime> runtime,
                                      std::shared_ptr<platform::Queue> terminationQueue);

    std::string name() const override { return std::string(providerName); }
    std::optional<VirtualDisplayError> unavailableReason() const override;
    std::expected<std::unique_ptr<VirtualDisplayHandle>, VirtualDisplayError> makeDisplay(
        const VirtualDisplayConfig& config, std::function<void()> onTerminate) override;
    std::vector<std::string> verificationReport() const override;

    template <std::size_t N>
    std::vector<std::string> selectorProblems(const std::array<SelectorRow, N>& rows) const {
        return selectorProblems(std::span<const SelectorRow>(rows));
    }
    std::vector<std::string> selectorProblems(std::span<const SelectorRow> rows) const;

  private:
    std::shared_ptr<platform::ObjectRuntime> runtime_;
    std::shared_ptr<platform::Queue> terminationQueue_;
};

namespace VirtualDisplayProviders {
std::unique_ptr<VirtualDisplayProvider> makeDefault(
    std::shared_ptr<platform::ObjectRuntime> runtime,
    std::shared_ptr<platform::Queue> terminationQueue);
}

}  // namespace duvela
