// The QApplication of a test program that shows the real panel and windows on its own X server.
#pragma once

#include <QApplication>
#include <QByteArray>

#include <memory>
#include <string>

namespace duvela::testing {

// One per program: Qt keeps the arguments it was given for as long as the application lives.
inline std::unique_ptr<QApplication> qtApplicationOnX(const std::string& display,
                                                      const std::string& program) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(display));
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    // No session bus: one started for this X server on the first ask would end with it and take
    // this program along (a closed session bus ends its clients).
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    static std::string name;
    name = program;
    static int argc = 1;
    static char* argv[] = {nullptr, nullptr};
    argv[0] = name.data();
    return std::make_unique<QApplication>(argc, argv);
}

}  // namespace duvela::testing
