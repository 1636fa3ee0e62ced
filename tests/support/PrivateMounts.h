// Runs a piece of a test in a child process with a mount namespace of its own, so that it can
// mount (a small tmpfs, a loop image) without touching the machine's mounts. As root the child
// only unshares the mount namespace; otherwise it tries a user namespace first. Everything the
// child mounted goes with it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace duvela::testing {

struct PrivateMountsRun {
    bool available = false;  // false when no mount namespace could be made here
    std::string failure;     // what the body reported; empty when it passed
};

// `body` runs in the child and returns an empty text on success or what went wrong.
PrivateMountsRun runWithPrivateMounts(const std::function<std::string()>& body);

}  // namespace duvela::testing
