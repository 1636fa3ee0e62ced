#include "app/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace duvela {

std::optional<std::size_t> QtAlertPresenter::run(const ShellAlert& alert) {
    QMessageBox box(alert.warning ? QMessageBox::Warning : QMessageBox::Information, "Duvela",
                    QString::fromStdString(alert.message));
    if (alert.informative) box.setInformativeText(QString::fromStdString(*alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (const auto& text : alert.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(text), QMessageBox::AcceptRole));
    if (!buttons.empty()) box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.activateWindow();
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return i;
    return std::nullopt;
}

}  // namespace duvela
