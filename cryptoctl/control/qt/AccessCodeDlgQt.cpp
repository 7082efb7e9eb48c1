// The Qt widgets form of the access-code dialog: a masked edit field over "验证口令" and the
// default button "取  消". Its caller shows one request per state; after "验证口令" the window stays
// open (keeping what was typed) until the caller shows the next state, and goes when the caller
// is done with the dialog.
#include <windows.h>

#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "../AccessCodeDlg.h"
#include "vort/ui/UiService.h"

namespace {

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

class AccessCodeWindow : public QDialog {
public:
    AccessCodeWindow() {
        setObjectName(QString::fromLatin1(kAccessCodeKind));
        setWindowFlag(Qt::WindowContextHelpButtonHint, false);
        // Dialog units 105 x 48 at 1.5 pixels a unit; the controls at their places.
        setFixedSize(158, 72);
        edit_ = new QLineEdit(this);
        edit_->setEchoMode(QLineEdit::Password);
        edit_->setGeometry(14, 11, 130, 18);
        verify_ = new QPushButton(this);
        verify_->setGeometry(17, 39, 55, 21);
        ok_ = new QPushButton(this);
        ok_->setGeometry(84, 39, 55, 21);
        ok_->setDefault(true);
        connect(verify_, &QPushButton::clicked, this, [this] { Finish(kAccessCodeVerifyButton); });
        connect(ok_, &QPushButton::clicked, this, [this] { Finish(IDOK); });
    }

    void Load(const vort::ui::DialogRequest& request) {
        setWindowTitle(Utf8(request.caption));
        verify_->setText(Utf8(request.Field("verify")));
        ok_->setText(Utf8(request.Field("ok")));
        pendingClose_ = false;
    }

    vort::ui::DialogAnswer Run() {
        answer_ = vort::ui::DialogAnswer::Cancelled();
        setWindowModality(Qt::ApplicationModal);
        if (!isVisible()) show();
        raise();
        activateWindow();
        edit_->setFocus();
        QEventLoop loop;
        loop_ = &loop;
        loop.exec(QEventLoop::DialogExec);
        loop_ = nullptr;
        return answer_;
    }

    // Closed unless the caller shows the next state before the event loop runs again.
    void CloseLater() {
        pendingClose_ = true;
        QPointer<AccessCodeWindow> self(this);
        QTimer::singleShot(0, [self] {
            if (self != nullptr && self->pendingClose_) delete self.data();
        });
    }

    void reject() override { Finish(IDCANCEL); }  // Esc and the close box

private:
    void Finish(int button) {
        if (loop_ == nullptr) return;
        const QByteArray typed = edit_->text().toUtf8();
        answer_ = button == IDCANCEL ? vort::ui::DialogAnswer::Cancelled()
                                     : vort::ui::DialogAnswer::Text(std::string(typed.constData(), typed.size()), button);
        loop_->quit();
    }

    QLineEdit* edit_;
    QPushButton* verify_;
    QPushButton* ok_;
    vort::ui::DialogAnswer answer_;
    QEventLoop* loop_ = nullptr;
    bool pendingClose_ = false;
};

vort::ui::DialogAnswer ShowAccessCode(const vort::ui::DialogRequest& request) {
    static QPointer<AccessCodeWindow> open;
    if (open == nullptr) open = new AccessCodeWindow;
    open->Load(request);
    vort::ui::DialogAnswer answer = open->Run();
    if (open != nullptr) {
        if (answer.button == kAccessCodeVerifyButton) open->CloseLater();
        else delete open.data();
    }
    return answer;
}

}  // namespace

void RegisterAccessCodeQtHandler() { vort::ui::UiService::Instance().RegisterQtHandler(kAccessCodeKind, ShowAccessCode); }
