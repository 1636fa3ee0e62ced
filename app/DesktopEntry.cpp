#include "app/DesktopEntry.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <fstream>
#include <system_error>

#include "DuvelaUI/Core/MenuBarIconGeometry.h"
#include "DuvelaUI/Widgets/MenuBarIcon.h"

namespace duvela {

namespace fs = std::filesystem;

namespace {

// The icon: the tray's glyph in white on a dark rounded tile, readable on light and dark
// launchers alike.
QImage launcherIcon() {
    constexpr int size = 256;
    QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, size - 16, size - 16), 52, 52);
    painter.fillPath(tile, QColor(28, 28, 30));
    // The glyph at 7 pixels a point, tinted white where it is drawn.
    constexpr double scale = 7;
    QImage glyph(static_cast<int>(MenuBarIconGeometry::width * scale),
                 static_cast<int>(MenuBarIconGeometry::height * scale),
                 QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    QPainter tint(&glyph);
    tint.scale(scale, scale);
    ui::drawMenuBarIcon(tint, 3, false);
    tint.resetTransform();
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(glyph.rect(), Qt::white);
    tint.end();
    const QImage& scaled = glyph;
    painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return icon;
}

// Written beside the target and renamed over it, so a launcher never reads half a file; readable
// by all (0644) whatever the umask, as the desktop's own entries and icons are.
bool replaceFile(const fs::path& target, const std::function<bool(const fs::path&)>& write) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".new");
    if (!write(temporary)) {
        fs::remove(temporary, error);
        return false;
    }
    fs::permissions(temporary, fs::perms(0644), error);
    if (!error) fs::rename(temporary, target, error);
    if (error) fs::remove(temporary, error);
    return !error;
}

}  // namespace

std::optional<std::string> desktopEntryText(const fs::path& program, const std::string& iconName) {
    std::string quoted = "\"";
    for (const char c : program.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A lone % starts a field code.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value is a string of the entry format, where a backslash is itself escaped.
    std::string exec;
    for (const char c : quoted) {
        if (c == '\\') exec += '\\';
        exec += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Duvela\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=" +
           iconName +
           "\n"
           "Terminal=false\n"
           "Categories=Utility;\n";
}

bool writeDesktopEntry(const SupportPaths& paths, const fs::path& program) {
    if (!paths.hasUsableFolderName()) return false;
    const auto text = desktopEntryText(program, paths.folderName);
    if (!text) return false;
    const bool icon = replaceFile(paths.desktopIconFile(), [](const fs::path& file) {
        return launcherIcon().save(QString::fromStdString(file.string()), "PNG");
    });
    const bool entry = replaceFile(paths.desktopEntryFile(), [&](const fs::path& file) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << *text;
        return static_cast<bool>(out.flush());
    });
    return icon && entry;
}

bool keepDesktopEntry(const SupportPaths& paths, const fs::path& program) {
    if (!paths.hasUsableFolderName()) return false;
    const auto text = desktopEntryText(program, paths.folderName);
    if (!text) return false;
    std::error_code error;
    std::ifstream in(paths.desktopEntryFile(), std::ios::binary);
    const std::string current{std::istreambuf_iterator<char>(in), {}};
    if (current == *text && fs::is_regular_file(paths.desktopIconFile(), error)) return true;
    return writeDesktopEntry(paths, program);
}

}  // namespace duvela
