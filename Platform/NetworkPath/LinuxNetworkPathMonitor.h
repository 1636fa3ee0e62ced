// The network path read over rtnetlink. A thread of its own listens for link, address and route
// changes; after each burst of messages it reads the whole state again (links, addresses, routes)
// and posts the path to the main queue when it differs from the last one posted. Interface kinds
// come from sysfs: Wi-Fi when `<sys>/<name>/wireless` exists, physical when `<sys>/<name>/device`
// does, wired for a physical Ethernet interface that is not Wi-Fi.
//
// Owned and destroyed on the main thread; the destructor stops and joins the thread, and a path
// still queued then is dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/NetworkPath/NetworkPath.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class LinuxNetworkPathMonitor final : public NetworkPathMonitor {
  public:
    // `main` outlives this object.
    explicit LinuxNetworkPathMonitor(Queue& main,
                                     std::filesystem::path sysClassNet = "/sys/class/net");
    ~LinuxNetworkPathMonitor() override;
    LinuxNetworkPathMonitor(const LinuxNetworkPathMonitor&) = delete;
    LinuxNetworkPathMonitor& operator=(const LinuxNetworkPathMonitor&) = delete;

    // Nothing arrives when rtnetlink cannot be opened.
    void start(Handler onPath) override;

    // The path as it is now; none when rtnetlink cannot be read.
    std::optional<NetworkPath> read() const;

  private:
    void listen(int events);
    void publish(const NetworkPath& path);

    Queue& main_;
    std::filesystem::path sysClassNet_;
    std::shared_ptr<Handler> handler_;
    std::optional<NetworkPath> last_;
    int stopFD_ = -1;
    std::thread thread_;
};

}  // namespace duvela::platform
