// The Qt Widgets form of the custom-button box (kCustomButtonBox): an icon and the text over a
// row of the caller's buttons, one more button that runs a callback without ending the box, and
// a countdown shown on the default button. Only a button or the countdown ends it: Esc and the
// window's close control are ignored, as the boxes that ask before overwriting a file need.
#include <windows.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <string>
#include <vector>

#include "UiInternal.h"

namespace vort::ui::detail {

// Builds and runs a modal box whose answer is the id of the button that ended it. Captions are cut
// from one newline-separated field; blank lines are dropped before numbering, so "A\n\nB" yields A
// and B with consecutive ids, and splitting stops at kCustomButtonMax. The window turns them into
// buttons, picks a default and may start a countdown. A click on one of them and the last tick
// both go through Finish, which stores the answer and ends exec(), after which ShowCustomButtonBox
// reads it.
std::vector<std::string> ButtonCaptions(const DialogRequest& request) {
    const std::string all = request.Field("buttons");
    std::vector<std::string> captions;
    size_t start = 0;
    while (start <= all.size() && captions.size() < static_cast<size_t>(kCustomButtonMax)) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string caption = all.substr(start, end - start);
        if (!caption.empty() && caption.back() == '\r') caption.pop_back();
        if (!caption.empty()) captions.push_back(caption);
        start = end + 1;
    }
    return captions;
}

namespace {

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())); }

QStyle::StandardPixmap IconOf(uint32_t flags) {
    switch (flags & MB_ICONMASK) {
    case MB_ICONHAND: return QStyle::SP_MessageBoxCritical;
    case MB_ICONQUESTION: return QStyle::SP_MessageBoxQuestion;
    case MB_ICONEXCLAMATION: return QStyle::SP_MessageBoxWarning;
    case MB_ICONASTERISK: return QStyle::SP_MessageBoxInformation;
    default: return QStyle::SP_CustomBase;  // no icon
    }
}

class CustomButtonWindow : public QDialog {
public:
    explicit CustomButtonWindow(const DialogRequest& request) : request_(request) {
        setObjectName(kCustomButtonBox);
        setWindowTitle(Q(request.caption));
        if (request.flags & (MB_TOPMOST | MB_SYSTEMMODAL)) setWindowFlag(Qt::WindowStaysOnTopHint);
        setWindowFlag(Qt::WindowContextHelpButtonHint, false);

        auto* body = new QHBoxLayout;
        const QStyle::StandardPixmap icon = IconOf(request.flags);
        if (icon != QStyle::SP_CustomBase) {
            auto* iconLabel = new QLabel(this);
            const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
            iconLabel->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(size, size));
            iconLabel->setAlignment(Qt::AlignTop);
            body->addWidget(iconLabel);
        }
        auto* text = new QLabel(Q(request.text), this);
        text->setObjectName("text");
        // Plain text keeps QLabel from reading markup in the caller's text as rich text.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setMinimumWidth(320);
        body->addWidget(text, 1);

        auto* row = new QHBoxLayout;
        if (!request.Field("extra").empty()) {
            auto* extra = new QPushButton(Q(request.Field("extra")), this);
            extra->setObjectName("extra");
            // Push buttons in a dialog are auto-default unless told otherwise; turning that off
            // keeps Enter on the chosen default even when this button has the focus.
            extra->setAutoDefault(false);
            connect(extra, &QPushButton::clicked, this, [this] {
                // The callback does not lead to Finish, and this button is not in buttons_, so it
                // counts neither for the default index nor for the ids.
                if (request_.extraCallback) request_.extraCallback();
            });
            row->addWidget(extra);
        }
        row->addStretch();
        std::vector<std::string> captions = ButtonCaptions(request);
        if (captions.empty()) {
            // At least one button must exist, because the default is taken from buttons_ by index
            // below.
            AddButton(QString::fromUtf8("确定"), IDOK);
        } else {
            for (size_t i = 0; i < captions.size(); ++i) AddButton(Q(captions[i]), kCustomButtonFirst + static_cast<int>(i));
        }
        for (QPushButton* b : buttons_) row->addWidget(b);
        // The MB_DEFBUTTON bits give a zero-based index: MB_DEFBUTTON3 is 0x200, so 2. With only
        // two buttons that is out of range and the first becomes the default.
        const size_t chosen = (request.flags & MB_DEFMASK) >> 8;
        defaultIndex_ = chosen < buttons_.size() ? chosen : 0;
        QPushButton* def = buttons_[defaultIndex_];
        def->setDefault(true);
        def->setFocus();
        // Kept before the countdown changes the caption, so each tick rebuilds it from the plain
        // text rather than adding to the last one.
        defaultCaption_ = def->text();

        auto* layout = new QVBoxLayout(this);
        layout->addLayout(body);
        layout->addSpacing(8);
        layout->addLayout(row);

        // An empty or non-numeric value gives 0, which means no countdown.
        left_ = std::atoi(request.Field("timeout").c_str());
        if (left_ > 0) {
            ShowLeft();
            connect(&tick_, &QTimer::timeout, this, [this] {
                // Starting from 3, the box shows 3, 2 and 1 and ends on the third tick; 0 is not
                // shown.
                if (--left_ <= 0) {
                    Finish(CountdownAnswer(request_));
                    return;
                }
                ShowLeft();
            });
            tick_.start(static_cast<int>(CountdownTickMs()));
        }
    }

    int Answer() const { return answer_; }

    void reject() override {}  // Esc does not end the box

protected:
    void closeEvent(QCloseEvent* event) override {
        if (!finished_) event->ignore();
    }

private:
    void AddButton(const QString& caption, int id) {
        auto* b = new QPushButton(caption, this);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, id] { Finish(id); });
        buttons_.push_back(b);
    }
    // "%s = %d": the default button's caption and the seconds left.
    void ShowLeft() { buttons_[defaultIndex_]->setText(QString("%1 = %2").arg(defaultCaption_).arg(left_)); }
    void Finish(int answer) {
        tick_.stop();
        answer_ = answer;
        // Set before done(), so that a close event arriving while the dialog ends is no longer
        // ignored.
        finished_ = true;
        done(QDialog::Accepted);
    }

    DialogRequest request_;
    std::vector<QPushButton*> buttons_;
    size_t defaultIndex_ = 0;
    QString defaultCaption_;
    QTimer tick_;
    int left_ = 0;
    // Stays the answer if exec() returns without Finish having run.
    int answer_ = IDCANCEL;
    bool finished_ = false;
};

}  // namespace

DialogAnswer ShowCustomButtonBox(const DialogRequest& request) {
    CustomButtonWindow window(request);
    window.exec();
    return DialogAnswer::Button(window.Answer());
}

}  // namespace vort::ui::detail
