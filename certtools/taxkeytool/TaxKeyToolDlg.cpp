// taxkeytool's dialog. The import and the repair are pfxctl's (pfxcore): the key goes into the
// user's containers, and only certificates whose validity has ended are cleared first.
#include "certtools/taxkeytool/TaxKeyToolDlg.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <windows.h>
#include <wincrypt.h>
#include <commdlg.h>

#include <openssl/crypto.h>

#include "ExpiredCerts.h"
#include "PfxImport.h"
#include "ProviderRepair.h"
#include "certtools/common/ToolBox.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

namespace taxkeytool {

namespace {

constexpr DWORD kMaxPath = 255;
// A PFX of one certificate with its key and chain is a few kilobytes; a file past this bound is
// not read into memory at all and counts as no PFX.
constexpr off_t kMaxPfxBytes = 16 * 1024 * 1024;

// The bytes of a PFX file, wiped when they go.
struct FileBytes {
    std::vector<unsigned char> bytes;
    ~FileBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// False when the file cannot be opened or read; true with nothing read when it is too large.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size <= kMaxPfxBytes) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n <= 0) ok = n == 0 && done == out.size();
            else done += static_cast<size_t>(n);
        }
        out.resize(done);
    }
    ::close(fd);
    return ok;
}

// The open-file dialog: "PFX File(*.pfx)", title "Open pdf"; empty when cancelled.
std::string ChoosePfxFile() {
    char file[kMaxPath + 1] = {};
    static const char filter[] = "PFX File(*.pfx)\0*.pfx;\0";
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = filter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = kMaxPath;
    ofn.lpstrTitle = "Open pdf";
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameA(&ofn)) return {};
    return file;
}

}  // namespace

long InstallPfxFile(const std::string& ansiPath) {
    FileBytes file;
    if (!ReadWholeFile(vort::MapPath(vort::ui::FromAnsi(ansiPath)), file.bytes)) return kFileNotOpened;
    return pfxcore::ImportPfxDerToStore(file.bytes.data(), file.bytes.size());
}

TaxKeyToolDlg::TaxKeyToolDlg() {
    setWindowTitle(QStringLiteral("VORT国税文件证书安装工具 v1.0"));
    auto* layout = new QVBoxLayout(this);
    install_ = new QPushButton(QStringLiteral("安装文件证书"), this);
    install_->setObjectName(QStringLiteral("1002"));
    install_->setMinimumSize(160, 40);
    layout->addWidget(install_, 0, Qt::AlignCenter);
    resize(320, 140);
    connect(install_, &QPushButton::clicked, this, &TaxKeyToolDlg::OnInstall);
    certtools::AddSystemMenu(this, QStringLiteral("关于 taxkeytool(&A)..."), [this] { SystemCommand(16); });
}

void TaxKeyToolDlg::SystemCommand(int id) {
    if (id < 16 || id > 31) return;
    certtools::AboutBox about(QStringLiteral("关于 taxkeytool"), QStringLiteral("taxkeytool，1.0 版"),
                              QStringLiteral("VORT国税文件证书安装工具"), this);
    about.exec();
}

void TaxKeyToolDlg::keyPressEvent(QKeyEvent* event) {
    // Enter would press the dialog's default button; the button is pressed by the user alone.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
    QDialog::keyPressEvent(event);
}

void TaxKeyToolDlg::OnInstall() {
    auto box = [this](const char* text, const char* caption, unsigned flags = MB_OK) {
        return certtools::ShowBox(this, text, caption, flags);
    };
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    if (my == nullptr) {
        if (box("存储区打开失败!\r\n按\"是\"继续下一步,按\"否\"退出", "错误", MB_YESNO) == IDNO) return;
    } else {
        pfxcore::DeleteEndedVortCerts(my, false);
        CertCloseStore(my, 0);
    }
    const std::string path = ChoosePfxFile();
    if (path.empty()) {
        box("请选择pfx文件!", "错误");
        return;
    }
    for (;;) {
        switch (InstallPfxFile(path)) {
            case pfxcore::kInstalled:
                box("已经成功安装证书,可登录国税系统!", "正确");
                accept();
                return;
            case pfxcore::kStoreAddFailed:
                box("证书注入错误", "错误");
                return;
            case pfxcore::kBadProviderType:
                if (box("系统内部安装了网银的csp库,是否继续删除!\r\n按\"是\"继续,按\"否\"退出", "错误", MB_YESNO) != IDYES)
                    return;
                switch (pfxcore::RepairProviderKeys(pfxcore::TaxKeyToolWhitelist())) {
                    case pfxcore::kRepaired:
                        box("删除成功!\r\n使用ukey的环节请自行再次安装对应驱动!", "正确");
                        continue;  // the same file again, without asking for it
                    case pfxcore::kProviderKeyNotOpened:
                        box("打开注册表路径失败!", "错误");
                        return;
                    default:
                        box("删除子项失败(可能杀毒软件或应用程序没权限)", "错误");
                        return;
                }
            case pfxcore::kKeyNotOpened:
                box("未知原因CSP证书注入失败", "错误");
                return;
            case pfxcore::kNoKeyedCertificate:
                box("未找到可用vort证书", "错误");
                return;
            case kFileNotOpened:
                box("文件打开失败", "错误");
                return;
            default:
                box("文件格式错误或密码错误", "错误");
                return;
        }
    }
}

}  // namespace taxkeytool
