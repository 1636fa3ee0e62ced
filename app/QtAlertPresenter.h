// The single-instance alerts as message boxes, run modally in front of everything.
#pragma once

#include "Duvela/Shell/AlertPresenter.h"

namespace duvela {

class QtAlertPresenter final : public AlertPresenter {
  public:
    std::optional<std::size_t> run(const ShellAlert& alert) override;
};

}  // namespace duvela
