/*
 * Turns a shell alert into the look kit's alert, blocks while it is open and returns the choice
 * read from it. run() gets its box from make(), which fills it through content(), so a box made
 * without running carries the same texts, buttons and window flag. shellAlert() works a step
 * earlier, putting a removal alert into the form run() takes.
 */
#include "app/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QTimer>

namespace duvela {

ui::AlertContent QtAlertPresenter::content(const ShellAlert& alert) {
    ui::AlertContent content;
    switch (alert.style) {
        case ShellAlert::Style::informational:
            content.style = ui::AlertContent::Style::informational;
            break;
        case ShellAlert::Style::warning:
            content.style = ui::AlertContent::Style::warning;
            break;
        case ShellAlert::Style::critical:
            content.style = ui::AlertContent::Style::critical;
            break;
    }
    content.message = alert.message;
    content.informative = alert.informative.value_or(std::string());
    content.buttons = alert.buttons;
    content.defaultButton = alert.defaultButton;
    content.cancelButton = alert.cancelButton;
    return content;
}

std::unique_ptr<ui::Alert> QtAlertPresenter::make(const ShellAlert& alert) {
    auto box = std::make_unique<ui::Alert>(content(alert));
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    return box;
}

std::optional<std::size_t> QtAlertPresenter::run(const ShellAlert& alert) {
    const auto box = make(alert);
    box->adjustSize();
    if (shown_) {
        // exec() below blocks, so the hook is queued first: the zero timer fires once the modal
        // loop runs. With the box as context, the call is dropped if the box goes first.
        QTimer::singleShot(0, box.get(), [this, shown = box.get()] {
            if (shown_) shown_(*shown);
        });
    }
    box->activateWindow();
    box->exec();
    return box->chosen();
}

ShellAlert shellAlert(const SelfRemoval::Alert& alert) {
    ShellAlert shown;
    shown.message = alert.message;
    // An empty text stays absent here, and content() turns absent back into empty.
    if (!alert.informative.empty()) shown.informative = alert.informative;
    shown.buttons = alert.buttons;
    shown.defaultButton = alert.defaultButton;
    shown.cancelButton = alert.cancelButton;
    switch (alert.style) {
        case SelfRemoval::Alert::Style::informational:
            shown.style = ShellAlert::Style::informational;
            break;
        case SelfRemoval::Alert::Style::warning:
            shown.style = ShellAlert::Style::warning;
            break;
        case SelfRemoval::Alert::Style::critical:
            shown.style = ShellAlert::Style::critical;
            break;
    }
    return shown;
}

}  // namespace duvela
