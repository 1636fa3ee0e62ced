// The tray icon in the colour the tray asks for, pictured on a dark and on a light tray (build
// folder, "shell-pictures") for a developer to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include "Platform/Desktop/LinuxTrayColors.h"
#include "app/TrayIcon.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"

namespace duvela {
namespace {

// The icon at 2x on a tray's background, as the panel shows it.
QImage onTray(const QColor& background, const QColor& ink) {
    QImage picture(88, 64, QImage::Format_ARGB32);
    picture.fill(background);
    QPainter painter(&picture);
    const QPixmap icon = TrayIcon::icon(1, true, ink).pixmap(QSize(44, 32), 2.0);
    painter.drawPixmap(QRect(0, 0, 88, 64), icon);
    return picture;
}

// How far the drawn pixels stand out from the background: the largest grey difference.
int contrast(const QImage& picture, const QColor& background) {
    int most = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            most = std::max(most, std::abs(qGray(picture.pixel(x, y)) - qGray(background.rgb())));
    return most;
}

TEST(TrayInk, TheIconTakesTheColourTheTrayAsksForAndReadsOnDarkAndLight) {
    const auto kinds = testing::installedXKinds();
    if (kinds.empty()) GTEST_SKIP() << "no X server installed";
    std::unique_ptr<platform::EmbeddedXServer> server;
    testing::startXServer(kinds.front(), server);
    if (!server) GTEST_SKIP() << "no X server could start here";
    EXPECT_EQ(platform::trayForegroundColour(server->displayName()), std::nullopt);

    struct Case {
        const char* name;
        QColor background;
        platform::TrayInk asked;
    };
    const std::vector<Case> cases{{"tray-dark", QColor(32, 32, 36), {240, 240, 240}},
                                  {"tray-light", QColor(236, 236, 236), {20, 20, 20}}};
    QDir().mkpath(DUVELA_SHELL_PICTURES_DIR);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::XTrayHost tray(server->displayName(), 1400, 0);
        ASSERT_TRUE(tray.ok());
        // No colours named: none read.
        EXPECT_EQ(platform::trayForegroundColour(server->displayName()), std::nullopt);
        tray.setColours(c.asked.red, c.asked.green, c.asked.blue);
        const auto ink = platform::trayForegroundColour(server->displayName());
        ASSERT_EQ(ink, c.asked);
        const QImage picture = onTray(c.background, QColor(ink->red, ink->green, ink->blue));
        picture.save(QDir(DUVELA_SHELL_PICTURES_DIR).filePath(QString(c.name) + ".png"));
        EXPECT_GT(contrast(picture, c.background), 150);
        // The black of a mask would all but vanish on the dark tray.
        if (c.background.lightness() < 128) {
            EXPECT_LT(contrast(onTray(c.background, Qt::black), c.background), 40);
        }
    }
}

}  // namespace
}  // namespace duvela
