// A stream server for checks with clients we did not write (the openssl command-line client):
// it listens on any free port with one link key given in hex, prints "listening <tcp port>",
// "identity <psk identity>" and "psk <hex of the control channel's key>", writes its run log into
// the folder given, and exits after --seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaCommon/SecureTransportLabels.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "app/LinuxEngineServices.h"

namespace {

using namespace duvela;

std::optional<Bytes> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Bytes> link;
    std::string logFolder;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string argument = argv[i];
        std::string value = argv[i + 1];
        if (argument == "--link") link = fromHex(value);
        if (argument == "--log") logFolder = value;
        if (argument == "--seconds") seconds = std::atoi(value.c_str());
    }
    if (!link || logFolder.empty()) {
        std::fputs("usage: duvela_stream_test_server --link <hex> --log <folder> [--seconds N]\n",
                   stderr);
        return 64;
    }
    auto logger = RunLogger::create(logFolder, "stream-test", false, std::nullopt);
    if (!logger) return 1;
    StreamServer::Options options;
    options.linkSecrets = {*link};
    options.refuseWhileBusy = true;
    options.deviceVerifier = [](const std::string&) {
        return StreamServer::DeviceLookup::unknown();
    };
    auto server = StreamServer::make(options, *logger, {}, LinuxEngineServices::serverServices());
    if (!server->start()) return 1;
    for (int i = 0; i < 500 && !server->boundTCPPort(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server->boundTCPPort()) return 1;
    std::printf("listening %u\nidentity %s\npsk %s\n", *server->boundTCPPort(),
                SecureTransport::linkIdentity(*link).c_str(),
                hex(SecureTransport::derive(*link, securelabels::controlLinkKeyLabel)).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server->stop("macStopped");
    return 0;
}
