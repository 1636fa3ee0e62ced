// The network-path double: the test hands it paths, which reach the handler on the main queue as
// the real monitor's would (a path equal to the last one is not delivered).
#pragma once

#include <memory>

#include "Platform/NetworkPath/NetworkPath.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class ScriptedNetworkPathMonitor final : public NetworkPathMonitor {
  public:
    explicit ScriptedNetworkPathMonitor(Queue& main, NetworkPath initial = {})
        : main_(main), path_(std::move(initial)) {}

    void start(Handler onPath) override {
        handler_ = std::make_shared<Handler>(std::move(onPath));
        deliver();
    }
    void change(NetworkPath path) {
        if (path == path_) return;
        path_ = std::move(path);
        deliver();
    }

  private:
    void deliver() {
        if (!handler_) return;
        main_.post([handler = std::weak_ptr<Handler>(handler_), path = path_] {
            if (const auto alive = handler.lock()) (*alive)(path);
        });
    }

    Queue& main_;
    NetworkPath path_;
    std::shared_ptr<Handler> handler_;
};

}  // namespace duvela::platform
