// A named serial queue on one thread of its own, running an Asio io_context; servers put their
// sockets on its context. Released from any thread but its own, it stops the loop and joins the
// thread; tasks still pending are dropped.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "Platform/Runtime/Queue.h"

namespace asio {
class io_context;
}

namespace duvela::platform {

struct AsioLoop;

class AsioSerialQueue final : public SerialQueue {
  public:
    static std::shared_ptr<AsioSerialQueue> create(std::string name);
    ~AsioSerialQueue() override;

    void post(Task task) override;
    const std::string& name() const override { return name_; }
    std::uint64_t nowNs() const override;
    asio::io_context& context();

    explicit AsioSerialQueue(std::string name);  // use create()

  protected:
    void scheduleAt(std::uint64_t deadlineNs, Task task) override;

  private:
    std::string name_;
    std::shared_ptr<AsioLoop> loop_;
    std::thread thread_;
};

}  // namespace duvela::platform
