// What a part of the interface shows, as one text to search: every visible widget's accessible
// name and text, the phrase breaks taken out.
#pragma once

#include <QVariant>
#include <QWidget>

#include <string>

namespace duvela::testing {

inline std::string shownText(QWidget& root) {
    std::string all;
    for (auto* w : root.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&root)) continue;
        all += w->accessibleName().toStdString() + "\n";
        if (const auto text = w->property("text"); text.isValid())
            all += text.toString().toStdString() + "\n";
    }
    std::erase(all, '|');
    return all;
}

}  // namespace duvela::testing
