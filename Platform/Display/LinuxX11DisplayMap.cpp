/*
 * Reduces one server state, read anew on every call, to the places of the displays that show
 * pixels. The order is that of the state, so the main display leads when it is shown. A list
 * without places means the server was read and shows nothing, while no list means it could not be
 * read.
 */
#include "Platform/Display/LinuxX11DisplayMap.h"

#include "Platform/Display/LinuxX11State.h"

namespace duvela::platform {

struct LinuxX11DisplayMap::Impl {
    x11::Server server;
};

std::optional<LinuxX11DisplayMap> LinuxX11DisplayMap::on(
    std::shared_ptr<LinuxX11Connection> connection) {
    auto server = x11::Server::on(std::move(connection));
    if (!server) return std::nullopt;
    return LinuxX11DisplayMap(std::make_unique<Impl>(Impl{std::move(*server)}));
}

LinuxX11DisplayMap::LinuxX11DisplayMap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is incomplete in the header, where unique_ptr could not delete it.
LinuxX11DisplayMap::~LinuxX11DisplayMap() = default;
LinuxX11DisplayMap::LinuxX11DisplayMap(LinuxX11DisplayMap&&) noexcept = default;
LinuxX11DisplayMap& LinuxX11DisplayMap::operator=(LinuxX11DisplayMap&&) noexcept = default;

std::optional<std::vector<LinuxX11DisplayMap::Place>> LinuxX11DisplayMap::places() {
    auto st = impl_->server.readState();
    if (!st.res) return std::nullopt;
    std::vector<Place> list;
    for (const auto& d : st.displays) {
        if (!d.active || !d.current || d.pixels.width <= 0 || d.pixels.height <= 0) continue;
        // Pixels per point of the current mode: 2560 pixels over 1280 points gives 2. The test
        // avoids dividing by a zero width.
        const double scale = d.current->width > 0 ? static_cast<double>(d.current->pixelWidth) /
                                                        static_cast<double>(d.current->width)
                                                  : 1.0;
        list.push_back(
            {d.id, d.monitor, d.pixels, d.points, scale, d.id == st.main, d.current->refreshRate});
    }
    return list;
}

std::optional<LinuxX11DisplayMap::Place> LinuxX11DisplayMap::place(DisplayID id) {
    auto list = places();
    if (!list) return std::nullopt;
    for (auto& p : *list)
        if (p.id == id) return std::move(p);
    return std::nullopt;
}

}  // namespace duvela::platform
