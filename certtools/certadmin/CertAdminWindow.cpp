// certadmin's window. The certificate view is the platform's (CryptUIDlgViewCertificateA of
// "cryptui.dll") on a context made from the file the program wrote, where the system started an
// outside viewer with the file on its command line.
#include "certtools/certadmin/CertAdminWindow.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <windows.h>
#include <wincrypt.h>
#include <cryptuiapi.h>

#include "certtools/common/ToolBox.h"
#include "vort/ui/UiService.h"

namespace certadmin {

namespace {

// Lists certificates of the "MY" store in a dialog and shows the chosen one in the system's
// certificate view. The constructor only lays out the banner, the button page and the information
// page; the list stays empty until InfoPage::Load scans the store. Each list row carries an index
// into entries_, which Selected turns back into a CertEntry for both Display and
// OnViewCertificate. A click writes that entry's DER bytes to a file in a private folder, reads
// them back and hands them to cryptui.dll. The folder is made on first use and removed by the
// destructor.
constexpr QRgb kOutline = qRgb(0, 60, 116);
constexpr QRgb kHoverFrame = qRgb(48, 179, 48);

// CertEntry texts are in the system code page, so they pass through here before Qt sees them; the
// literals of this program are UTF-8 already and must not.
QString Utf8(const std::string& ansi) { return QString::fromStdString(vort::ui::FromAnsi(ansi)); }

void ErrorBox(QWidget* owner, const char* text) { certtools::ShowBox(owner, text, kTitle, MB_OK | MB_ICONERROR); }

// The parent owns the page. Without autoFillBackground a plain child would show its parent's
// background and the white palette colour would have no effect.
QFrame* WhitePage(QWidget* parent) {
    auto* page = new QFrame(parent);
    page->setAutoFillBackground(true);
    QPalette p = page->palette();
    p.setColor(QPalette::Window, Qt::white);
    page->setPalette(p);
    return page;
}

}  // namespace

// Sizes are integer fifths of the side. For 32 the yellow block is 19 by 12 pixels at (6, 6) and
// the white bar 19 by 5 at (6, 20), which leaves a two-pixel gap between them.
QPixmap ButtonIcon(int side) {
    QPixmap icon(side, side);
    icon.fill(QColor(0, 60, 116));
    QPainter p(&icon);
    p.fillRect(QRect(side / 5, side / 5, side * 3 / 5, side * 2 / 5), QColor(255, 214, 0));
    p.fillRect(QRect(side / 5, side * 3 / 5 + 1, side * 3 / 5, side / 8 + 1), Qt::white);
    return icon;
}

QPixmap BannerPicture(int width, int height) {
    QPixmap banner(width, height);
    // A new pixmap's pixels are undefined, so the gradient has to cover the whole rectangle before
    // the title is drawn.
    QPainter p(&banner);
    QLinearGradient g(0, 0, width, 0);
    g.setColorAt(0, QColor(0, 60, 116));
    g.setColorAt(1, QColor(48, 120, 190));
    p.fillRect(banner.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPointSize(16);
    f.setBold(true);
    p.setFont(f);
    p.drawText(banner.rect().adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8(kTitle));
    return banner;
}

OwnerButton::OwnerButton(const QString& text, const QPixmap& icon, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setText(text);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
}

// update() only queues a repaint; paintEvent reads hovered_ when it runs.
void OwnerButton::SetHovered(bool hovered) {
    hovered_ = hovered;
    update();
}

void OwnerButton::enterEvent(QEvent*) { SetHovered(true); }
void OwnerButton::leaveEvent(QEvent*) { SetHovered(false); }

void OwnerButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    // The frames are all derived from this rectangle. At the hinted size of 150 by 52 it spans x 4
    // to 144 and y 4 to 46, which leaves room for the hover frame and the focus rectangle around
    // it.
    const QRect outline = Outline();
    const bool enabled = isEnabled();
    p.setPen(QPen(QColor(kOutline), 1));
    p.setBrush(enabled ? QBrush(Qt::white) : palette().button());
    // A one-pixel outline of a QRect covers one pixel more to the right and below than the
    // rectangle: the rectangles are drawn one smaller so each line lies where it is meant to.
    p.drawRoundedRect(outline.adjusted(0, 0, -1, -1), 2.5, 2.5);
    if (hovered_ || isDown()) {
        p.setPen(QPen(QColor(kHoverFrame), 1));
        p.setBrush(Qt::NoBrush);
        // Only the left and top edges are moved, because the line itself falls one pixel further
        // right and below: around an outline of x 4 to 144 it covers x 3 to 145.
        p.drawRect(outline.adjusted(-1, -1, 0, 0));
    }
    if (hasFocus()) {
        QPen dots(palette().color(QPalette::WindowText), 1, Qt::DotLine);
        p.setPen(dots);
        p.setBrush(Qt::NoBrush);
        p.drawRect(outline.adjusted(-3, -3, 2, 2));
    }
    // At a height of 52 the side is 32, the size the constructor asks of ButtonIcon, so the icon
    // is drawn unscaled; other heights stretch it into the square. A button no taller than 20
    // pixels gets no icon.
    const int side = std::max(0, height() - 20);
    if (side > 0) p.drawPixmap(QRect(10, 10, side, side), icon_);
    p.setPen(enabled ? palette().color(QPalette::ButtonText) : palette().color(QPalette::Shadow));
    // With a width of 150 and a side of 32 the caption starts at x 47 and is 98 wide, ending five
    // pixels before the right edge. The lower bound of 0 keeps a narrow button from giving a
    // negative width.
    const QRect caption(10 + side + 5, 0, std::max(0, width() - 5 - (10 + side + 5)), height());
    p.drawText(caption, Qt::AlignCenter | Qt::TextSingleLine, text());
}

InfoPage::InfoPage(QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    const char* labels[] = {"证书所有者：", "证书有效期：", "证书颁发者：", "证书序列号：", "证书类型：", "国 税 号："};
    for (int row = 0; row < 6; ++row) grid->addWidget(new QLabel(QString::fromUtf8(labels[row]), this), row, 0);
    owners_ = new QComboBox(this);
    owners_->setObjectName(QStringLiteral("1007"));
    grid->addWidget(owners_, 0, 1);
    // values_[i] sits in row i + 1 and is named 1008 + i, so the array order must follow the
    // labels from the second one on; Display and Value rely on it.
    for (int i = 0; i < 5; ++i) {
        values_[i] = new QLabel(this);
        values_[i]->setObjectName(QString::number(1008 + i));
        values_[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(values_[i], i + 1, 1);
    }
    grid->setColumnStretch(1, 1);
    connect(owners_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &InfoPage::Display);
}

// Entries and list rows are rebuilt together, and pointers handed out earlier by Selected become
// invalid here.
bool InfoPage::Load() {
    // Without the block, clear() and the first addItem() would emit currentIndexChanged and run
    // Display before the page is completely filled.
    owners_->blockSignals(true);
    owners_->clear();
    for (QLabel* v : values_) v->clear();
    entries_.clear();
    // Signing certificates come before encryption ones. Each kind is a separate scan with its own
    // limit of 32, so the list holds at most 64 rows.
    for (int kind : {kSigning, kEncryption})
        for (CertEntry& e : ScanStore(kind)) entries_.push_back(std::move(e));
    // The position in entries_ is stored as the row's data, which Selected reads back.
    for (size_t i = 0; i < entries_.size(); ++i) owners_->addItem(Utf8(entries_[i].owner), static_cast<int>(i));
    owners_->blockSignals(false);
    if (entries_.empty()) {
        certtools::ShowBox(window(), "设备加载失败！", kTitle, MB_OK);
        return false;
    }
    owners_->setCurrentIndex(0);
    // The first addItem() on an empty list already made row 0 current, so setCurrentIndex(0) emits
    // no signal and the values must be filled by a direct call.
    Display(0);
    return true;
}

// Gives null when no row is chosen or the row's data is not a valid index. The pointer refers into
// entries_ and holds until the next Load.
const CertEntry* InfoPage::Selected() const {
    const int index = owners_->currentIndex();
    if (index < 0) return nullptr;
    bool ok = false;
    const int at = owners_->itemData(index).toInt(&ok);
    return ok && at >= 0 && static_cast<size_t>(at) < entries_.size() ? &entries_[static_cast<size_t>(at)] : nullptr;
}

// The index argument is ignored: the entry is taken from the current row through Selected. With no
// entry the labels keep their texts, which Load has already cleared.
void InfoPage::Display(int) {
    const CertEntry* e = Selected();
    if (e == nullptr) return;
    values_[0]->setText(QString::fromStdString(DateChinese(e->validFrom) + "--" + DateChinese(e->validTo)));
    values_[1]->setText(Utf8(e->issuer));
    values_[2]->setText(QString::fromStdString(e->serialText));
    values_[3]->setText(QString::fromUtf8(e->kind == kSigning ? "签名证书" : "加密证书"));
    values_[4]->setText(e->taxNumber.empty() ? QStringLiteral("无") : Utf8(e->taxNumber));
}

// Maps the control number to its array slot, so 1010 reads values_[2], the serial number; a number
// outside 1008 to 1012 gives an empty string.
QString InfoPage::Value(int id) const { return id >= 1008 && id <= 1012 ? values_[id - 1008]->text() : QString(); }

// Qt's parent links own the widgets created here, so the destructor deletes none of them. Load is
// left to the caller, since it may open a message box over this window.
CertAdminWindow::CertAdminWindow() {
    setWindowTitle(QString::fromUtf8(kTitle));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    auto* banner = new QLabel(this);
    banner->setObjectName(QStringLiteral("1000"));
    banner->setPixmap(BannerPicture(640, 72));
    layout->addWidget(banner);

    auto* frames = new QHBoxLayout;
    frames->setContentsMargins(8, 8, 8, 8);
    auto* left = new QFrame(this);
    left->setObjectName(QStringLiteral("1001"));
    left->setFrameShape(QFrame::Box);
    auto* right = new QFrame(this);
    right->setObjectName(QStringLiteral("1002"));
    right->setFrameShape(QFrame::Box);
    frames->addWidget(left, 1);
    frames->addWidget(right, 3);
    layout->addLayout(frames, 1);

    // Each page fills its frame's client area inset by one pixel.
    auto* buttonPage = WhitePage(left);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(1, 1, 1, 1);
    leftLayout->addWidget(buttonPage);
    auto* buttons = new QVBoxLayout(buttonPage);
    view_ = new OwnerButton(QStringLiteral("查看证书"), ButtonIcon(32), buttonPage);
    view_->setObjectName(QStringLiteral("1005"));
    buttons->addWidget(view_);
    auto* line = new QFrame(buttonPage);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    buttons->addWidget(line);
    // The stretch takes the spare height and keeps the button and the line at the top of the page.
    buttons->addStretch(1);

    auto* infoPage = WhitePage(right);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(1, 1, 1, 1);
    rightLayout->addWidget(infoPage);
    auto* infoLayout = new QVBoxLayout(infoPage);
    info_ = new InfoPage(infoPage);
    infoLayout->addWidget(info_);

    auto* maker = new QLabel(QStringLiteral("Vort 数字证书认证中心"), this);
    maker->setObjectName(QStringLiteral("1003"));
    maker->setAlignment(Qt::AlignCenter);
    layout->addWidget(maker);
    resize(640, 360);

    connect(view_, &QAbstractButton::clicked, this, &CertAdminWindow::OnViewCertificate);
    certtools::AddSystemMenu(this, QStringLiteral("关于 KestraMirelon证书管理工具(&A)..."), [this] { SystemCommand(16); });
}

CertAdminWindow::~CertAdminWindow() {
    if (!folder_.empty()) {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing, which would end
        // the program if it left a destructor.
        std::filesystem::remove_all(folder_, ec);
    }
}

void CertAdminWindow::SystemCommand(int id) {
    // 16 to 31 is 0x10 to 0x1F, the ids that become 0x10 once the low four bits are dropped; the
    // menu entry above passes 16.
    if (id < 16 || id > 31) return;
    certtools::AboutBox about(QStringLiteral("关于KestraMirelon证书管理工具"), QStringLiteral("KestraMirelon证书管理工具 1.0 版"),
                              QStringLiteral("Vort 数字证书认证中心"), this);
    about.exec();
}

void CertAdminWindow::keyPressEvent(QKeyEvent* event) {
    // Neither Enter nor Esc ends the window.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(event);
}

// Returns an empty string on failure. folder_ is set only after mkdtemp succeeds, so a later call
// tries again, while a success is reused for the window's lifetime.
std::string CertAdminWindow::PrivateFolder() {
    if (!folder_.empty()) return folder_;
    char temp[MAX_PATH] = {};
    const DWORD n = GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns 0 on failure and the needed size when the buffer is too small; in both
    // cases the buffer holds no usable path. Past this check the text is not empty, so back() is
    // valid.
    if (n == 0 || n >= sizeof temp) return {};
    std::string pattern = std::string(temp);
    if (pattern.back() != '/') pattern += '/';
    pattern += "certadmin-XXXXXX";
    // mkdtemp replaces the X characters inside the string's own buffer, so pattern holds the real
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return {};  // made 0700
    folder_ = pattern;
    return folder_;
}

void CertAdminWindow::OnViewCertificate() {
    // An empty list and a failed export give different messages: this one means that nothing is
    // selected.
    if (info_->Owners()->currentIndex() < 0) {
        ErrorBox(this, "设备加载失败！");
        return;
    }
    const CertEntry* e = info_->Selected();
    const std::string folder = e != nullptr ? PrivateFolder() : std::string();
    if (e == nullptr || folder.empty()) {
        ErrorBox(this, "查看证书文件失败！");
        return;
    }
    // The name is converted to UTF-8 first because FileNameOf works on UTF-8 bytes. An owner "A/B"
    // gives "AB.cer", and an owner with nothing left gives ".cer". Entries with the same owner
    // share one path, and trunc replaces the earlier contents.
    const std::string path = folder + "/" + FileNameOf(vort::ui::FromAnsi(e->owner)) + ".cer";
    {
        // The stream lives in its own block so that it is closed, and its buffer flushed, before
        // the same path is opened for reading.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(e->der.data()), static_cast<std::streamsize>(e->der.size()));
        if (!out.good()) {
            ErrorBox(this, "查看证书文件失败！");
            return;
        }
    }
    // The view opens what the file holds, as the outside viewer would.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This context is built from the bytes read back and does not depend on the store. It is null
    // when they do not parse as a certificate.
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    HMODULE cryptui = LoadLibraryA("cryptui.dll");
    // The function is looked up at run time, so the program still starts where the library or the
    // export is absent; view is then null and the call below is skipped.
    auto view = cryptui != nullptr ? reinterpret_cast<PFNCRYPTUIDLGVIEWCERTIFICATEA>(
                                         GetProcAddress(cryptui, "CryptUIDlgViewCertificateA"))
                                   : nullptr;
    if (cert != nullptr && view != nullptr) {
        CRYPTUI_VIEWCERTIFICATE_STRUCTA info{};
        // dwSize tells the library which layout of the structure it was given. The braces above
        // zero the other members, so the view gets no parent window and no extra options.
        info.dwSize = sizeof info;
        info.pCertContext = cert;
        view(&info, nullptr);
    }
    // The structure only points to the context, so it may be released only after the view call has
    // returned.
    if (cert != nullptr) CertFreeCertificateContext(cert);
}

}  // namespace certadmin
