#include "app/ReportCopyDialog.h"

#include <algorithm>

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QTreeView>

#include "DuvelaCommon/SupportReport.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela {

namespace {

// The columns of Qt's file list.
constexpr int nameColumn = 0;
constexpr int sizeColumn = 1;
constexpr int typeColumn = 2;
constexpr int modifiedColumn = 3;

QLocale textsLocale() {
    return QLocale(
        QString::fromUtf8(textLanguage.data(), static_cast<qsizetype>(textLanguage.size())));
}

// The columns Qt fills from the desktop's locale (a C locale gives "Folder", "bytes" and English
// dates) in the language of the application's texts, sizes as the report pane writes them.
class ReportCopyColumns final : public QIdentityProxyModel {
  public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid())
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        switch (index.column()) {
            case sizeColumn:
                if (files->isDir(source)) return QString();
                return QString::fromStdString(SupportReport::formattedBytes(files->size(source)));
            case typeColumn:
                return typeText(files->fileInfo(source));
            case modifiedColumn:
                return locale_.toString(files->lastModified(source), QLocale::ShortFormat);
            default:
                return QIdentityProxyModel::data(index, role);
        }
    }

  private:
    static QString typeText(const QFileInfo& info) {
        if (info.isDir()) return QStringLiteral("フォルダ");
        if (info.suffix().isEmpty()) return QStringLiteral("ファイル");
        return info.suffix().toUpper() + QStringLiteral(" ファイル");
    }

    QLocale locale_ = textsLocale();
};

QPointer<QFileDialog>& openDialog() {
    static QPointer<QFileDialog> dialog;
    return dialog;
}

void bringForward(QFileDialog* dialog) {
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace

QFileDialog* askForReportCopy(const std::filesystem::path& zip,
                              std::function<void(const std::filesystem::path&)> chosen) {
    const QString report = QString::fromStdString(zip.string());
    // One dialog at a time: asked again for the same report, the open one comes forward; a newer
    // report takes the place of an older one's dialog.
    if (QPointer<QFileDialog>& open = openDialog(); open && open->isVisible()) {
        if (open->property("report").toString() == report) {
            bringForward(open);
            return open;
        }
        open->close();
    }
    auto* dialog = new QFileDialog;
    dialog->setObjectName(reportCopyDialogName);
    dialog->setProperty("report", report);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog: the desktop's native one has no place for the line below.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setProxyModel(new ReportCopyColumns(dialog));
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
    // Each column as wide as its widest text, the name's taking what room is left, and the
    // dialog wide enough to show them all.
    if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QFontMetrics metrics = view->fontMetrics();
        const auto fit = [&](const QStringList& texts) {
            int widest = 0;
            for (const auto& text : texts)
                widest = std::max(widest, metrics.horizontalAdvance(text));
            return widest + 24;
        };
        const QString longest = textsLocale().toString(
            QDateTime(QDate(2088, 12, 28), QTime(23, 58)), QLocale::ShortFormat);
        const int size = fit({QStringLiteral("999 バイト"), QStringLiteral("1.25 GB")});
        const int type = fit({QStringLiteral("フォルダ"), QStringLiteral("ZIP ファイル")});
        const int modified = fit({longest});
        view->header()->resizeSection(nameColumn, 240);
        view->header()->resizeSection(sizeColumn, size);
        view->header()->resizeSection(typeColumn, type);
        view->header()->resizeSection(modifiedColumn, modified);
        const int wanted = 150 + 240 + size + type + modified + 60;
        if (dialog->width() < wanted) dialog->resize(wanted, dialog->height());
    }
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [chosen = std::move(chosen)](const QString& file) {
                         if (!file.isEmpty() && chosen) chosen(file.toStdString());
                     });
    openDialog() = dialog;
    bringForward(dialog);
    return dialog;
}

}  // namespace duvela
