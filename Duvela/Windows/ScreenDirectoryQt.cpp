/*
 * Joins two lists on each call: the screens Qt knows and the places the display map reads, matched
 * by monitor name first and by pixel rectangle second. No list is kept between calls, so an
 * observer learns only that something changed and has to call `screens()` again. The constructor
 * follows the screens present at that moment and each one added later, and those signals all end
 * in `notify()`.
 */
#include "Duvela/Windows/ScreenDirectoryQt.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace duvela::windows {

namespace {

RectValue rectOf(const QRect& r) {
    return {static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
            static_cast<double>(r.height())};
}

// The screen's rectangle in root pixels, as the display map gives a display's.
PixelRect pixelsOf(const QScreen& screen) {
    const QRect g = screen.geometry();
    const double scale = screen.devicePixelRatio();
    // Origin and size are both scaled: x 960 and width 1280 at a ratio of 1.5 become 1440 and
    // 1920. Rounding matters because the rectangle is later compared for exact equality.
    return {static_cast<std::int64_t>(std::lround(g.x() * scale)),
            static_cast<std::int64_t>(std::lround(g.y() * scale)),
            static_cast<std::int64_t>(std::lround(g.width() * scale)),
            static_cast<std::int64_t>(std::lround(g.height() * scale))};
}

}  // namespace

QtScreenDirectory::QtScreenDirectory(ReadPlaces places, QObject* parent)
    : QObject(parent), places_(std::move(places)) {
    auto* app = qobject_cast<QGuiApplication*>(QGuiApplication::instance());
    // Without a `QGuiApplication` there are no signals to follow, so observers are not called.
    if (!app) return;
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        follow(screen);
        notify();
    });
    connect(app, &QGuiApplication::screenRemoved, this, [this] { notify(); });
    connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { notify(); });
    for (auto* screen : QGuiApplication::screens()) follow(screen);
}

QtScreenDirectory::~QtScreenDirectory() = default;

void QtScreenDirectory::follow(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, [this] { notify(); });
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { notify(); });
}

void QtScreenDirectory::notify() {
    // A copy: an observer may remove itself or another.
    const auto observers = observers_;
    // An observer removed earlier in the same round is skipped, and one added during it waits for
    // the next change.
    for (const auto& [id, changed] : observers)
        if (observers_.contains(id)) changed();
}

std::vector<ScreenInfo> QtScreenDirectory::screens() const {
    const auto places = places_ ? places_() : std::vector<Place>{};
    std::vector<ScreenInfo> list;
    auto all = QGuiApplication::screens();
    if (auto* primary = QGuiApplication::primaryScreen()) {
        // Taken out before it is put in front, so that the primary screen is not listed twice.
        all.removeAll(primary);
        all.prepend(primary);
    }
    for (auto* screen : all) {
        ScreenInfo info;
        info.name = screen->name().toStdString();
        info.bounds = rectOf(screen->geometry());
        info.available = rectOf(screen->availableGeometry());
        // Places without a monitor name are left to the rectangle match below. If two places
        // shared the name, the later one would win here, while the rectangle search takes the
        // first.
        for (const auto& place : places)
            if (!place.monitor.empty() && place.monitor == info.name) info.displayID = place.id;
        if (!info.displayID) {
            const PixelRect pixels = pixelsOf(*screen);
            for (const auto& place : places)
                if (place.pixels == pixels) {
                    info.displayID = place.id;
                    break;
                }
        }
        list.push_back(std::move(info));
    }
    return list;
}

std::optional<std::uint32_t> QtScreenDirectory::mainDisplayID() const {
    if (!places_) return std::nullopt;
    for (const auto& place : places_())
        if (place.main) return place.id;
    return std::nullopt;
}

ScreenDirectory::ObserverID QtScreenDirectory::observe(std::function<void()> changed) {
    // Counting up before use makes the first id 1, and ids are not reused after a removal.
    observers_[++last_] = std::move(changed);
    return last_;
}

void QtScreenDirectory::removeObserver(ObserverID id) {
    observers_.erase(id);
}

QtScreenDirectory::ReadPlaces QtScreenDirectory::displayMapOn(
    std::shared_ptr<platform::LinuxX11Connection> connection) {
    // The map is made once and shared by all copies of the returned function; only the places are
    // read again on each call. If the map could not be made, each call gives an empty list and the
    // screens carry no id.
    auto map = std::make_shared<std::optional<platform::LinuxX11DisplayMap>>(
        platform::LinuxX11DisplayMap::on(std::move(connection)));
    return [map]() -> std::vector<Place> {
        if (!*map) return {};
        return (*map)->places().value_or(std::vector<Place>{});
    };
}

}  // namespace duvela::windows
