// certadmin's main window (102): the banner, the button page (130) with the owner-drawn
// "查看证书" button in the left frame, the information page (129) in the right frame and the
// maker's line. Enter and Esc are swallowed; the window closes through its close box.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPixmap>

#include <string>
#include <vector>

#include "certtools/certadmin/CertScan.h"

class QComboBox;
class QLabel;

namespace certadmin {

inline constexpr const char* kTitle = "KestraMirelon证书管理工具";

// The owner-drawn button (1005): a rounded outline of RGB(0, 60, 116) filled white, a frame of
// RGB(48, 179, 48) one pixel outside it while hovered or pressed, a focus rectangle three pixels
// outside it, a square icon (side: height less 20) ten pixels from the left and top edges and
// the caption centred between the icon plus five pixels and the right edge less five.
class OwnerButton : public QAbstractButton {
public:
    OwnerButton(const QString& text, const QPixmap& icon, QWidget* parent);
    void SetHovered(bool hovered);  // as the mouse tracking sets it
    QSize sizeHint() const override { return QSize(150, 52); }
    // The outline's rectangle inside the button.
    QRect Outline() const { return rect().adjusted(4, 4, -5, -5); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QPixmap icon_;
    bool hovered_ = false;
};

// The information page (129): owner list 1007 and the value texts 1008 to 1012.
class InfoPage : public QWidget {
public:
    explicit InfoPage(QWidget* parent);
    // Clears and fills the page from "MY"; false (after "设备加载失败！") when nothing is listed.
    bool Load();
    void Display(int index);
    QComboBox* Owners() const { return owners_; }
    const CertEntry* Selected() const;
    QString Value(int id) const;  // the text of 1008 to 1012

private:
    QComboBox* owners_;
    QLabel* values_[5];
    std::vector<CertEntry> entries_;
};

class CertAdminWindow : public QDialog {
public:
    CertAdminWindow();
    ~CertAdminWindow() override;

    // Button 1005: writes the certificate into the program's private folder and shows it in the
    // system's certificate view; no process is started.
    void OnViewCertificate();
    void SystemCommand(int id);
    InfoPage* Info() const { return info_; }
    OwnerButton* ViewButton() const { return view_; }
    // The private folder (GetTempPathA plus mkdtemp, mode 0700), made on first use; removed with
    // the window.
    std::string PrivateFolder();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    InfoPage* info_;
    OwnerButton* view_;
    std::string folder_;
};

// The icon of the button (130) and the banner (133), drawn for the program.
QPixmap ButtonIcon(int side);
QPixmap BannerPicture(int width, int height);

}  // namespace certadmin
