// An X server of our own, for tests and for running without $DISPLAY: Xorg with the dummy driver
// when it is installed (spare DUMMYn outputs make real second monitors), else Xvfb with a large
// screen. Always -noreset, and -displayfd so the server picks a free display and parallel runs do
// not collide. start() returns once the server answers, with its main display at the asked size;
// the object stops exactly the process it started when it is destroyed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace duvela::platform {

class EmbeddedXServer {
  public:
    enum class Kind { xorgDummy, xvfb };

    struct Options {
        std::optional<Kind> kind;  // none: Xorg with the dummy driver when installed, else Xvfb
        int mainWidth = 1440;
        int mainHeight = 900;
        double startTimeoutSeconds = 20;
        // Asked while the start waits for the server: true gives up, the server stopped.
        std::function<bool()> cancelled = nullptr;
        // Further server arguments, after the ones chosen here ("-extension", "XTEST").
        std::vector<std::string> extraArguments = {};
    };

    static bool isInstalled(Kind kind);
    static const char* kindName(Kind kind);
    static std::expected<std::unique_ptr<EmbeddedXServer>, std::string> start(Options options);

    ~EmbeddedXServer();
    EmbeddedXServer(const EmbeddedXServer&) = delete;
    EmbeddedXServer& operator=(const EmbeddedXServer&) = delete;

    const std::string& displayName() const { return displayName_; }
    Kind kind() const { return kind_; }
    pid_t pid() const { return pid_; }
    // Ends the server and waits for it (SIGTERM, then SIGKILL after 5 s).
    void stop();

  private:
    EmbeddedXServer(Kind kind, pid_t pid, std::string displayName, std::string workDir)
        : kind_(kind),
          pid_(pid),
          displayName_(std::move(displayName)),
          workDir_(std::move(workDir)) {}
    Kind kind_;
    pid_t pid_;
    std::string displayName_;
    std::string workDir_;
};

}  // namespace duvela::platform
