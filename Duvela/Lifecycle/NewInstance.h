// Starts a new copy of this program for a relaunch and learns whether it came up. The copy runs
// in a session of its own (so that it outlives this one and its terminal), and gets the writing
// end of a pipe as descriptor 3, named by DUVELA_READY_FD; it takes the single-instance claim over
// from the copy that started it, and writes one byte there once it has launched, that is once it
// is the copy that runs. An exit, or no byte within the time limit, is a failed start: the copy is
// killed and reaped, and the error says why.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/Queue.h"

namespace duvela::NewInstance {

inline constexpr std::string_view readyVariable = "DUVELA_READY_FD";
// A busy machine starts a large program slowly, and a copy given up on is killed: the old copy,
// accepting nothing meanwhile, waits this long before it takes up the accepting again.
inline constexpr std::chrono::seconds readyLimit{30};

using Done = std::function<void(bool opened, std::optional<std::string> error)>;

// `program` with `arguments` (not counting its name) and this process's environment; `done`
// runs once on `main`. Main thread only.
void open(const std::shared_ptr<platform::MainQueue>& main, std::string program,
          std::vector<std::string> arguments, std::chrono::milliseconds limit, Done done);

// In a new copy: the copy that started this one for a relaunch, from which it takes the claim
// over; none when this copy was not started for one.
std::optional<pid_t> startedBy();

// In the new copy: tells the copy that started it that this one runs. Does nothing when this
// copy was not started for a relaunch; the variable is removed either way.
void reportReady();

}  // namespace duvela::NewInstance
