// taxkeytool's dialog (102): one button, "安装文件证书", that clears the authority's ended
// certificates from "MY", asks for the PFX file and installs it with the authority's PFX
// password, offering the CSP registration repair when the key's provider is damaged. Only a
// successful installation closes the dialog (and so ends the program).
#pragma once

#include <QDialog>

#include <string>

class QPushButton;

namespace taxkeytool {

// Install status codes: those of pfxcore::ImportPfxToStore and 105, the file not opened.
inline constexpr long kFileNotOpened = 105;

// Reads the file (a path in the system code page, as the file dialog gives it) and imports it;
// 105 when it cannot be opened or read as a regular file, 106 (no PFX) past 16 MiB.
long InstallPfxFile(const std::string& ansiPath);

class TaxKeyToolDlg : public QDialog {
public:
    TaxKeyToolDlg();
    // Button 1002.
    void OnInstall();
    // System commands 16 to 31 open the About box.
    void SystemCommand(int id);
    QPushButton* InstallButton() const { return install_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* install_;
};

}  // namespace taxkeytool
