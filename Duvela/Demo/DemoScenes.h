// The demo scenes: a fixed base applied to every scene, then the scene's own entry, which puts the
// model into a canned state so that every panel, pane and window can be shown without a phone,
// a network, permissions or stored data. Names are compared whole and case-sensitively; a name
// no entry lists gets the default entry (stopped). The model must be a demo model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Duvela/Model/MacAppModel.h"

namespace duvela::DemoScenes {

void apply(const std::string& scene, MacAppModel& model);
// Every scene name with an entry of its own.
const std::vector<std::string_view>& names();

}  // namespace duvela::DemoScenes
