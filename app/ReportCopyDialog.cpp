#include "app/ReportCopyDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QSplitter>

namespace duvela {

QFileDialog* askForReportCopy(const std::filesystem::path& zip,
                              std::function<void(const std::filesystem::path&)> chosen) {
    auto* dialog = new QFileDialog;
    dialog->setObjectName(reportCopyDialogName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog: the desktop's native one has no place for the line below.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("ZIP (*.zip)"));
    dialog->setDefaultSuffix(QStringLiteral("zip"));
    dialog->setDirectory(QDir::homePath());
    dialog->selectFile(QString::fromStdString(zip.filename().string()));
    auto* message = new QLabel(QStringLiteral("このコピーは、Duvela を開き直しても残ります。"));
    message->setObjectName("reportCopyMessage");
    message->setTextFormat(Qt::PlainText);
    // Room for the places' names in Japanese ("コンピュータ" is cut at Qt's own width).
    if (auto* split = dialog->findChild<QSplitter*>(QStringLiteral("splitter")))
        split->setSizes({150, 450});
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [chosen = std::move(chosen)](const QString& file) {
                         if (!file.isEmpty() && chosen) chosen(file.toStdString());
                     });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

}  // namespace duvela
