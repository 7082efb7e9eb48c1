// The Qt Widgets back end: message boxes, file dialogs and the folder browser, the open request,
// and Qt's own texts in Chinese.
#include <windows.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <QUrl>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QStringList>
#include <QThread>

#include <cstdlib>
#include <string>
#include <vector>

#include "UiInternal.h"
#include <commdlg.h>

namespace vort::ui::detail {
namespace {

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())); }

// The buttons of a box type, in the order they show, with the ids they answer.
std::vector<std::pair<QMessageBox::StandardButton, int>> ButtonsOf(uint32_t type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_CANCELTRYCONTINUE:
        return {{QMessageBox::Cancel, IDCANCEL}, {QMessageBox::Retry, IDTRYAGAIN}, {QMessageBox::Ignore, IDCONTINUE}};
    default: return {{QMessageBox::Ok, IDOK}};
    }
}

}  // namespace

DialogAnswer ShowMessageBox(const DialogRequest& request) {
    QMessageBox box;
    box.setWindowTitle(Q(request.caption));
    box.setText(Q(request.text));
    switch (request.flags & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    auto buttons = ButtonsOf(request.flags);
    QMessageBox::StandardButtons all;
    for (const auto& b : buttons) all |= b.first;
    box.setStandardButtons(all);
    size_t def = (request.flags & MB_DEFMASK) >> 8;
    if (def < buttons.size()) box.setDefaultButton(buttons[def].first);
    if (request.flags & (MB_TOPMOST | MB_SYSTEMMODAL)) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) return DialogAnswer::Cancelled();
    QMessageBox::StandardButton which = box.standardButton(clicked);
    for (const auto& b : buttons)
        if (b.first == which) return DialogAnswer::Button(b.second);
    // Closed by the window's close control: the box's escape answer.
    return DialogAnswer::Button(buttons.size() == 1 ? buttons[0].second : IDCANCEL);
}

namespace {

// The patterns of a filter pair's second text ("*.a;*.b;") in their order, without empty ones.
QStringList PatternsOf(const QString& text) {
    QStringList patterns;
    for (const QString& p : text.split(QRegularExpression("[;\\s]+"), Qt::SkipEmptyParts)) patterns << p;
    return patterns;
}

}  // namespace

QStringList NameFilters(const std::vector<std::string>& items) {
    QStringList filters;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const QString description = Q(items[i]).trimmed();
        const QStringList patterns = PatternsOf(Q(items[i + 1]));
        // A description that ends in its own patterns in parentheses ("PFX File(*.pfx)") names the
        // filter as it stands.
        const int open = description.lastIndexOf('(');
        if (open >= 0 && description.endsWith(')') &&
            PatternsOf(description.mid(open + 1, description.size() - open - 2)) == patterns) {
            filters << description;
            continue;
        }
        filters << description + " (" + patterns.join(' ') + ")";
    }
    return filters;
}

namespace {

// Qt's own texts (standard buttons, the file dialog) in Chinese, as every text of the suite is,
// whatever the process's locale: loaded into every application object of the process as it is
// made (or at once, when the library comes after it).
void LoadQtChineseTexts() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    auto* translator = new QTranslator(app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
Q_COREAPP_STARTUP_FUNCTION(LoadQtChineseTexts)

}  // namespace

DialogAnswer ShowFileDialog(const DialogRequest& request, bool open) {
    QFileDialog dialog(nullptr, Q(request.caption), Q(request.Field("initialDir")));
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open && (request.flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!(request.flags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setOption(QFileDialog::DontUseNativeDialog);  // Qt's own, in Chinese as the suite's texts
    QStringList filters = NameFilters(request.items);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        int index = std::atoi(request.Field("filterIndex").c_str());
        if (index >= 1 && index <= filters.size()) dialog.selectNameFilter(filters[index - 1]);
    }
    if (!request.Field("defExt").empty()) dialog.setDefaultSuffix(Q(request.Field("defExt")));
    if (!request.text.empty()) dialog.selectFile(Q(request.text));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return DialogAnswer::Cancelled();
    DialogAnswer answer = DialogAnswer::Text(dialog.selectedFiles().first().toStdString());
    answer.index = filters.indexOf(dialog.selectedNameFilter());
    return answer;
}

// The folder browser; with files included a file is chosen, otherwise a folder.
DialogAnswer ShowFolderBrowser(const DialogRequest& request) {
    QFileDialog dialog(nullptr, Q(request.caption));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((request.flags & 0x4000) != 0 ? QFileDialog::ExistingFile : QFileDialog::Directory);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return DialogAnswer::Cancelled();
    return DialogAnswer::Text(dialog.selectedFiles().first().toStdString());
}

DialogAnswer OpenDocument(const DialogRequest& request) {
    const bool opened = QDesktopServices::openUrl(QUrl::fromUserInput(Q(request.text)));
    return DialogAnswer::Button(opened ? IDOK : IDCANCEL);
}

void RegisterDefaultQtHandlers(UiService& service) {
    service.RegisterQtHandler(kSelectCertificate, ShowCertificateChoice);
    service.RegisterQtHandler(kViewCertificate, ShowCertificateView);
    service.RegisterQtHandler(kCertList, ShowCertList);
    service.RegisterQtHandler(kOpenDocument, OpenDocument);
    service.RegisterQtHandler(kBrowseForFolder, ShowFolderBrowser);
    service.RegisterQtHandler(kMessageBox, ShowMessageBox);
    service.RegisterQtHandler(kCustomButtonBox, ShowCustomButtonBox);
    service.RegisterQtHandler(kOpenFile, [](const DialogRequest& r) { return ShowFileDialog(r, true); });
    service.RegisterQtHandler(kSaveFile, [](const DialogRequest& r) { return ShowFileDialog(r, false); });
}

DialogAnswer RunQt(const QtHandler& handler, const DialogRequest& request) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        // A program without Qt of its own gets an application object that lives as long as it.
        static int argc = 1;
        static char name[] = "vort";
        static char* argv[] = {name, nullptr};
        static QApplication* created = new QApplication(argc, argv);
        app = created;
    }
    if (qobject_cast<QApplication*>(app) == nullptr) return DialogAnswer::Cancelled();  // no widgets
    if (QThread::currentThread() == app->thread()) return handler(request);
    DialogAnswer answer;
    QMetaObject::invokeMethod(app, [&] { answer = handler(request); }, Qt::BlockingQueuedConnection);
    return answer;
}

}  // namespace vort::ui::detail
