// The screens as Qt lists them, each tied to the display service's id through the display map:
// Qt names a screen after its RandR monitor, which is the name the map gives the display (the
// virtual display's monitor among them); a screen whose name the map lacks is matched by its
// rectangle of root pixels. The change signal follows Qt's screens being added, removed, made
// primary or resized. Main thread only.
#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Duvela/Windows/ScreenDirectory.h"
#include "Platform/Display/LinuxX11DisplayMap.h"

class QScreen;

namespace duvela::windows {

class QtScreenDirectory final : public QObject, public ScreenDirectory {
    Q_OBJECT
  public:
    using Place = platform::LinuxX11DisplayMap::Place;
    // Reads the display service's displays afresh; an empty list when none can be read.
    using ReadPlaces = std::function<std::vector<Place>()>;

    explicit QtScreenDirectory(ReadPlaces places, QObject* parent = nullptr);
    ~QtScreenDirectory() override;

    std::vector<ScreenInfo> screens() const override;
    std::optional<std::uint32_t> mainDisplayID() const override;
    ObserverID observe(std::function<void()> changed) override;
    void removeObserver(ObserverID id) override;

    // The display map on the program's X connection, read on each call.
    static ReadPlaces displayMapOn(std::shared_ptr<platform::LinuxX11Connection> connection);

  private:
    void follow(QScreen* screen);
    void notify();

    ReadPlaces places_;
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID last_ = 0;
};

}  // namespace duvela::windows
