// The engine without the application, for the memory benchmark: the display share engine on the
// machine's services (as `duvela` builds them) on the X display named by $DISPLAY, a headless main
// loop in place of Qt's, one paired phone given on the command line, listening on a free port
// until SIGTERM or SIGINT. It says "listening on port N" on standard error, as the program does.
//   duvela_engine_alone <device id> <link secret in hex>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/DescriptorWatch.h"
#include "Platform/Runtime/FreedMemory.h"
#include "app/LinuxEngineServices.h"

namespace {

using namespace duvela;

std::optional<Bytes> fromHex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "duvela_engine_alone: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: duvela_engine_alone <device id> <link secret in hex>");
    const std::string deviceID = argv[1];
    const auto secret = fromHex(argv[2]);
    if (!secret) return fail("the link secret is not hexadecimal");
    // The heap as the program sets it up for the engine's threads, before any thread starts.
    platform::useOneMemoryPool();

    // Blocked before any thread starts, so that only the signal descriptor sees them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int stopFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) return fail("the stop signals cannot be read");

    const char* display = std::getenv("DISPLAY");
    auto shown = platform::LinuxX11Display::open(display ? display : "");
    if (!shown) return fail("the X display cannot be used");
    std::shared_ptr<platform::LinuxX11Display> x = *shown;
    auto logger = RunLogger::create(RunLogger::defaultDirectory(), "engine", false, std::nullopt);
    if (!logger) return fail("no run log: " + logger.error().description());

    auto main = std::make_shared<platform::AsioMainQueue>();
    auto built = LinuxEngineServices::open({.main = main, .x = x, .logger = *logger});
    if (!built) return fail(built.error());
    std::optional<LinuxEngineServices> services = std::move(*built);

    // As the application passes them with its default settings: smooth motion (a 120 Hz display),
    // touch and keyboard input accepted, advertised under the computer's name, direct connection.
    EngineOptions options;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') options.bonjourName = host;
    options.displayRefresh = 120.0;
    options.acceptPointerInput = true;
    options.acceptKeyboardInput = true;
    options.peerToPeer = true;
    options.pairingVersion = 2;
    options.linkSecrets = {*secret};
    options.deviceVerifier = [deviceID, key = *secret](const std::string& asked) {
        return asked == deviceID ? StreamServer::DeviceLookup::known(key)
                                 : StreamServer::DeviceLookup::unknown();
    };
    auto made = services->maker()(options, *logger);
    if (!made) return fail("the engine refused its options: " + made.error().description());
    std::shared_ptr<EngineApi> engine = *made;

    bool stopping = false;
    auto stopWatch = main->watchReadable(stopFd, [&] {
        signalfd_siginfo info;
        bool any = false;
        while (read(stopFd, &info, sizeof info) == sizeof info) any = true;
        if (!any || stopping) return;
        stopping = true;
        engine->stop("macStopped", [main] { main->stop(); });
    });
    platform::Timer portWatch;
    main->post([&] {
        if (auto started = engine->start(); !started) {
            std::fprintf(stderr, "duvela_engine_alone: the engine did not start: %s\n",
                         started.error().description().c_str());
            main->stop();
            return;
        }
        portWatch = main->postRepeating(0, 20'000'000, [&] {
            if (const auto port = engine->state().port) {
                std::fprintf(stderr, "duvela_engine_alone: listening on port %u\n",
                             static_cast<unsigned>(*port));
                portWatch.cancel();
            }
        });
    });
    main->run();

    portWatch.cancel();
    stopWatch.reset();
    engine.reset();
    services.reset();
    main.reset();
    x.reset();
    close(stopFd);
    return 0;
}
