// CcryptoctlCtrl: the script methods that read the certificates of the slots, set up the slots
// and the recipient list, extend and show the root list, hand out and take apart certificate
// list texts, and load, check and export the current CRL. Each is a thin front over the engine:
// it empties the error record, checks its arguments and returns the engine's outcome.
//
// Paths that a page gives are confined to the drive folders (vort::MapPageFilePath): a refused
// path fails as a file that cannot be opened (read) or created (write) would.
#include "cryptoctlCtrl.h"

#include <cstring>
#include <string>
#include <vector>

#include "CryptoCtrlErrors.h"
#include "VORT_CryptoCtrl.h"
#include "cryptoClass/QV_DateTime.h"
#include "cryptoClass/VORT_Error.h"
#include "vort/MachineRoot.h"

using namespace cryptoctl;

namespace {

constexpr char kTxtOidEmpty[] = "输入OID值为空";
constexpr char kTxtCertCodeEmpty[] = "输入证书编码为空!";
constexpr char kTxtHashAlgoEmpty[] = "输入哈希算法为空!";
constexpr char kTxtNoSignCertText[] = "签名证书数据为空，初始化失败";
constexpr char kTxtClientTitle[] = "请选择客户端证书";
constexpr char kTxtServerTitle[] = "请选择服务器公钥证书";
constexpr char kTxtThirdTitle[] = "请选择第三方公钥证书";
constexpr char kTxtRootCodeEmpty[] = "输入根证书编码为空!";
constexpr char kTxtRootFileEmpty[] = "输入根证书文件为空!!";
constexpr char kTxtRootInfoEmpty[] = "输入要查找的证书信息为空!";
constexpr char kTxtListEmpty[] = "输入要查找的字符串为空";
constexpr char kTxtCrlFileParamEmpty[] = "输入的CRL文件参数为空!";
constexpr char kTxtCrlFileNameEmpty[] = "输入的CRL文件名为空";
// What a refused path gives: the file stream's failure for a file it cannot open, or create.
constexpr char kTxtOpenFailed[] = "打开文件失败 E_THROW_EXCEPT";
constexpr char kTxtCreateFailed[] = "创建方式打开文件失败";
// PageTime gives these to CQV_DateTime as the separators of a page's time: two hyphens, a space
// and two colons.
constexpr char kTimeSeparators[] = "-- ::";
// Days from 1601-01-01 (the file-time epoch) to 1899-12-30 (the automation-date epoch).
constexpr double kDateEpochDays = 109205.0;
// File times count in units of 100 ns: 24 * 3600 seconds times 10,000,000.
constexpr double kTicksPerDay = 864000000000.0;

// A null pointer and an empty text count as the same missing argument throughout these methods.
bool Empty(LPCSTR text) { return text == nullptr || text[0] == 0; }
std::uint32_t Len(LPCSTR text) { return text != nullptr ? static_cast<std::uint32_t>(strlen(text)) : 0; }
// Has to hold before UserCertSlots is indexed. The argument is signed, so negative numbers are
// tested as well.
bool IndexOk(long index) { return index >= 0 && index < CVORT_CryptoCtrl::kSlotCount; }
// Tests the path only. The mapped name is dropped and the engine is given the page's own path. The
// text is converted to UTF-8 first, because the mapping takes UTF-8.
bool PagePathOk(LPCSTR path) {
    std::string host;
    return vort::MapPageFilePath(CVORT_CryptoCtrl::PathToUtf8(path), host);
}

}  // namespace

// ---- Certificate information ------------------------------------------------------------------------

bool CcryptoctlCtrl::SlotChecks(long index) {
    // The record is emptied before the checks, so a code found after a refusal belongs to this
    // call and not to an earlier one.
    EmptyError();
    if (!HaveEngine()) return false;
    // Fail records the code and also returns it. Methods with a long result pass that value on;
    // here and in the BSTR methods the comma drops it in favour of false or null.
    if (!IndexOk(index)) return Fail(kParam, kTxtIndexOutOfRange), false;
    return true;
}

// The engine's reader is chosen by a pointer to member, so the checks and the conversion exist
// once for all fields. The length starts at 0, which is what MakeResultString gets if the reader
// doesn't set it.
BSTR CcryptoctlCtrl::SlotBuffer(SlotReader reader, long index) {
    if (!SlotChecks(index)) return nullptr;
    std::uint32_t length = 0;
    char* text = (m_pCrypto->*reader)(&length, static_cast<int>(index));
    return MakeResultString(text, static_cast<long>(length));
}

// Counterpart of SlotBuffer for readers that return a std::string. The local string must live
// until MakeResultString has returned, because that call gets a pointer into it.
BSTR CcryptoctlCtrl::SlotString(std::string (CVORT_CryptoCtrl::*reader)(int), long index) {
    if (!SlotChecks(index)) return nullptr;
    const std::string text = (m_pCrypto->*reader)(static_cast<int>(index));
    return MakeResultString(text.data(), static_cast<long>(text.size()));
}

// A further certificate field needs one more line here: SlotBuffer for a reader that gives a char
// pointer and a length, SlotString for one that returns a std::string.
BSTR CcryptoctlCtrl::ReadCertSN(long i) { return SlotBuffer(&CVORT_CryptoCtrl::GetSlotSN, i); }
BSTR CcryptoctlCtrl::ReadCertCN(long i) { return SlotBuffer(&CVORT_CryptoCtrl::GetSlotCN, i); }
BSTR CcryptoctlCtrl::ReadCertDN(long i) { return SlotBuffer(&CVORT_CryptoCtrl::GetSlotDN, i); }
BSTR CcryptoctlCtrl::ReadCertIssuer(long i) { return SlotBuffer(&CVORT_CryptoCtrl::GetSlotIssuer, i); }
BSTR CcryptoctlCtrl::ReadCert(long i) { return SlotBuffer(&CVORT_CryptoCtrl::GetSlotBase64, i); }
BSTR CcryptoctlCtrl::ReadCertDN_OU(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_OU, i); }
BSTR CcryptoctlCtrl::ReadCertDN_OUa(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_OUa, i); }
BSTR CcryptoctlCtrl::ReadCertDN_OUi(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_OUi, i); }
BSTR CcryptoctlCtrl::ReadCertDN_O(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_O, i); }
BSTR CcryptoctlCtrl::ReadCertDN_L(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_L, i); }
BSTR CcryptoctlCtrl::ReadCertDN_S(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_S, i); }
BSTR CcryptoctlCtrl::ReadCertDN_C(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_C, i); }
BSTR CcryptoctlCtrl::ReadCertDN_E(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotDN_E, i); }
BSTR CcryptoctlCtrl::ReadCertUsageStr(long i) { return SlotString(&CVORT_CryptoCtrl::GetSlotUsageStr, i); }

BSTR CcryptoctlCtrl::ReadCertBeginValidityTime(long i) {
    if (!SlotChecks(i)) return nullptr;
    std::uint32_t length = 0;
    // The last argument selects the end of the validity period that is read: 0 here for the
    // beginning, 1 in ReadCertEndValidityTime.
    char* text = m_pCrypto->GetSlotValidityTime(&length, static_cast<int>(i), 0);
    return MakeResultString(text, static_cast<long>(length));
}

BSTR CcryptoctlCtrl::ReadCertEndValidityTime(long i) {
    if (!SlotChecks(i)) return nullptr;
    std::uint32_t length = 0;
    char* text = m_pCrypto->GetSlotValidityTime(&length, static_cast<int>(i), 1);
    return MakeResultString(text, static_cast<long>(length));
}

// Gives the time as an automation date in local time: whole days since 1899-12-30, with the time
// of day as the fraction. For local midnight of 2000-01-01 the ticks make 145731 days, and 145731
// - 109205 = 36526; noon of that day gives 36526.5. A failure gives 0, which read as a date is
// 1899-12-30.
double CcryptoctlCtrl::ValidityDate(long index, bool end) {
    if (!SlotChecks(index)) return 0;
    // Must come before the slot is dereferenced on the next line, since a valid index doesn't mean
    // that the slot holds a certificate.
    if (!m_pCrypto->IsCertInit(static_cast<int>(index))) return 0;
    const CERT_INFO* info = m_pCrypto->UserCertSlots[index]->pCertInfo;
    FILETIME local{};
    if (!FileTimeToLocalFileTime(end ? &info->NotAfter : &info->NotBefore, &local)) return 0;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. A double has 53 bits of precision, so present-day times are rounded to 16 ticks,
    // or 1.6 microseconds.
    const double ticks = static_cast<double>((static_cast<std::uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime);
    return ticks / kTicksPerDay - kDateEpochDays;
}

double CcryptoctlCtrl::ReadCertBeginValidityTimeDate(long i) { return ValidityDate(i, false); }
double CcryptoctlCtrl::ReadCertEndValidityTimeDate(long i) { return ValidityDate(i, true); }

long CcryptoctlCtrl::ReadCertUsage(long i) {
    if (!SlotChecks(i)) return 0;
    return m_pCrypto->GetSlotUsage(static_cast<int>(i));
}

BSTR CcryptoctlCtrl::ReadCertExtension(LPCSTR szOID, long i) {
    if (!SlotChecks(i)) return nullptr;
    // The slot is checked first, so a call with both a bad index and no OID reports the index.
    if (Empty(szOID)) return Fail(kParam, kTxtOidEmpty), nullptr;
    std::uint32_t length = 0;
    unsigned char* value = m_pCrypto->GetSlotExtension(&length, static_cast<int>(i), szOID);
    return MakeResultString(reinterpret_cast<const char*>(value), static_cast<long>(length));
}

long CcryptoctlCtrl::ReadCertExtensionCount(long i) {
    EmptyError();
    // Refusals here are recorded with the code 0: the count is 0 and nothing failed.
    if (m_pCrypto == nullptr) return Fail(0, kTxtNoCipherObjects), 0;
    if (!IndexOk(i)) return Fail(0, kTxtIndexOutOfRange), 0;
    return m_pCrypto->GetSlotExtensionCount(static_cast<int>(i));
}

BSTR CcryptoctlCtrl::ReadCertExtensionOID(long idx) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    // No slot is named in this call and idx is not checked against kSlotCount; the engine gets it
    // as it came.
    const std::string oid = m_pCrypto->GetSlotExtensionOID(static_cast<int>(idx));
    return MakeResultString(oid.data(), static_cast<long>(oid.size()));
}

BSTR CcryptoctlCtrl::ReadCertExtensionValue(LPCSTR OID) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(OID)) return Fail(kParam, kTxtOidEmpty), nullptr;
    const std::string value = m_pCrypto->GetSlotExtensionValue(OID);
    return MakeResultString(value.data(), static_cast<long>(value.size()));
}

void CcryptoctlCtrl::AppendCompareExtendOid(LPCSTR sOid) {
    EmptyError();
    // A null OID is passed on as an empty text. Without an engine the call does nothing and
    // records nothing.
    if (m_pCrypto != nullptr) m_pCrypto->AddCompareCertExt(sOid != nullptr ? sOid : "");
}

// The next five are fronts over the engine's certificate values.
BSTR CcryptoctlCtrl::ReadCertDNHash(LPCSTR BaseCertCode, LPCSTR HashAlgo) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(BaseCertCode)) return Fail(kParam, kTxtCertCodeEmpty), nullptr;
    if (Empty(HashAlgo)) return Fail(kParam, kTxtHashAlgoEmpty), nullptr;
    std::vector<unsigned char> der;
    // The page sends the certificate as Base64, while the engine takes its binary form. The
    // decoded bytes stay in der until the result has been made.
    if (!CVORT_CryptoCtrl::Base64Decode(BaseCertCode, Len(BaseCertCode), der)) return Fail(kBase64, kTxtBase64DecodeFailed), nullptr;
    std::uint32_t n = 0;
    const char* text = m_pCrypto->ReadCertDNHash(der.data(), static_cast<std::uint32_t>(der.size()), HashAlgo, &n);
    // n is used only when there is a text; a null text goes with the length 0.
    return MakeResultString(text, text != nullptr ? static_cast<long>(n) : 0);
}

BSTR CcryptoctlCtrl::ReadCertProviderName(long i) {
    if (!SlotChecks(i)) return nullptr;
    std::uint32_t n = 0;
    const char* name = m_pCrypto->ReadCertProviderName(static_cast<int>(i), &n);
    return MakeResultString(name, name != nullptr ? static_cast<long>(n) : 0);
}

long CcryptoctlCtrl::CompareCertProviderName(long i, LPCSTR CompareStr) {
    // The outcome and the failure codes share one return value, so a refused slot returns the code
    // that has just been recorded.
    if (!SlotChecks(i)) return RecordedCode();
    if (Empty(CompareStr)) return Fail(kParam, kTxtParam);
    return m_pCrypto->CompareCertProviderName(static_cast<int>(i), CompareStr);
}

BSTR CcryptoctlCtrl::ReadCertIssuerKeyID(long i) {
    if (!SlotChecks(i)) return nullptr;
    const std::string id = m_pCrypto->ReadCertIssuerKeyID(static_cast<int>(i));
    return MakeResultString(id.data(), static_cast<long>(id.size()));
}

BSTR CcryptoctlCtrl::ReadCertSubjectKeyID(long i) {
    if (!SlotChecks(i)) return nullptr;
    const std::string id = m_pCrypto->ReadCertSubjectKeyID(static_cast<int>(i));
    return MakeResultString(id.data(), static_cast<long>(id.size()));
}

long CcryptoctlCtrl::ReadCertTimeCount(long i) {
    if (!SlotChecks(i)) return RecordedCode();
    // Relies on IsCertInit having recorded its failure: a record without one would make this
    // return look like a count. ReadCertTimeDiffer works the same way.
    if (!m_pCrypto->IsCertInit(static_cast<int>(i))) return RecordedCode();
    return m_pCrypto->GetSlotTimeCount(static_cast<int>(i), 0);
}

long CcryptoctlCtrl::ReadCertTimeDiffer(long i) {
    if (!SlotChecks(i)) return RecordedCode();
    if (!m_pCrypto->IsCertInit(static_cast<int>(i))) return RecordedCode();
    return m_pCrypto->GetSlotTimeDiffer(static_cast<int>(i), 0);
}

long CcryptoctlCtrl::ViewCertWnd(long Index) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->ViewCert(static_cast<int>(Index));
}

long CcryptoctlCtrl::CertInitStatus(long i) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    // The range test stands first and guards the array access. An index out of range is therefore
    // reported like an empty slot, with kNotInitialized, and not as a bad index.
    if (IndexOk(i) && m_pCrypto->UserCertSlots[i] != nullptr) return 0;
    return Fail(kNotInitialized, kTxtCertNotInitialized);
}

void CcryptoctlCtrl::SetRDNType(long Value) {
    EmptyError();
    if (!HaveEngine()) return;
    m_pCrypto->SetRDNType(static_cast<int>(Value));
}

// ---- Certificate set-up -----------------------------------------------------------------------------

long CcryptoctlCtrl::EnumClientCertEx(long t) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->EnumClientCert(static_cast<int>(t));
}
// The variants without an argument are the Ex methods with the type 2, here and in the
// InitFromStore group below.
long CcryptoctlCtrl::EnumClientCert() { return EnumClientCertEx(2); }

// base is the first slot of a pair: 0 for the client, 2 for the server and 4 for the third party.
// SetPair uses the same numbers, so both ways of setting up a certificate fill the same slots.
long CcryptoctlCtrl::FromStore(const char* title, int base, long kind) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->InitCertFromStore(title, base, static_cast<int>(kind));
}
long CcryptoctlCtrl::InitClientCertEx(long t) { return FromStore(kTxtClientTitle, 0, t); }
long CcryptoctlCtrl::InitClientCert() { return FromStore(kTxtClientTitle, 0, 2); }
long CcryptoctlCtrl::InitServerCertFromStoreEx(long t) { return FromStore(kTxtServerTitle, 2, t); }
long CcryptoctlCtrl::InitServerCertFromStore() { return FromStore(kTxtServerTitle, 2, 2); }
long CcryptoctlCtrl::InitThirdCertFromStoreEx(long t) { return FromStore(kTxtThirdTitle, 4, t); }
long CcryptoctlCtrl::InitThirdCertFromStore() { return FromStore(kTxtThirdTitle, 4, 2); }

long CcryptoctlCtrl::InitClientCertByCertSN(LPCSTR szSN) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(szSN)) return Fail(kParam, kTxtParam);
    return m_pCrypto->InitClientCertBySN(szSN);
}

long CcryptoctlCtrl::InitClientCertByCertDN(LPCSTR szDN) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(szDN)) return Fail(kParam, kTxtParam);
    return m_pCrypto->InitClientCertByDN(szDN);
}

// Puts the first text into slot base and the second into base + 1. The result tells what was set:
// 0 both, 1 only the first, 2 only the second, so 1 and 2 are not failures. InitServerCert with an
// empty second text fills slot 2 and returns 1.
long CcryptoctlCtrl::SetPair(LPCSTR sign, LPCSTR enc, int base) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    bool signSet = false, encSet = false;
    const LPCSTR texts[2] = {sign, enc};
    for (int part = 0; part < 2; ++part) {
        // A missing text is skipped, and this loop leaves its slot as it was.
        if (Empty(texts[part])) continue;
        std::vector<unsigned char> der;
        // A failure ends the call at once. If it concerns the second text, the first certificate
        // has already been set and stays in its slot.
        if (!CVORT_CryptoCtrl::Base64Decode(texts[part], Len(texts[part]), der)) return Fail(kBase64, kTxtBase64DecodeFailed);
        const std::int32_t code = m_pCrypto->SetCert(der.data(), static_cast<std::uint32_t>(der.size()), base + part);
        if (code != 0) return code;
        (part == 0 ? signSet : encSet) = true;
    }
    if (signSet && encSet) return 0;
    if (signSet) return 1;
    if (encSet) return 2;
    // Reached only when both texts were empty.
    return Fail(-1, kTxtNoSignCertText);
}
long CcryptoctlCtrl::InitServerCert(LPCSTR s, LPCSTR e) { return SetPair(s, e, 2); }
long CcryptoctlCtrl::InitThirdCert(LPCSTR s, LPCSTR e) { return SetPair(s, e, 4); }

long CcryptoctlCtrl::FreeEncCertArray() {
    EmptyError();
    // The three recipient methods return 0 without an engine; only the error record then holds
    // kNoCipherObjects.
    if (m_pCrypto == nullptr) return Fail(kNoCipherObjects, kTxtNoCipherObjects), 0;
    // The list is emptied but the array object stays. There may be no array yet, hence the test.
    if (m_pCrypto->m_pEncCertArray != nullptr) m_pCrypto->m_pEncCertArray->Clear();
    return 0;
}

long CcryptoctlCtrl::AddEncCert(LPCSTR data) {
    EmptyError();
    if (m_pCrypto == nullptr) return Fail(kNoCipherObjects, kTxtNoCipherObjects), 0;
    return m_pCrypto->AddEncCert(data);
}

long CcryptoctlCtrl::AddEncCertFromFile(LPCSTR path, long IsBase64) {
    EmptyError();
    if (m_pCrypto == nullptr) return Fail(kNoCipherObjects, kTxtNoCipherObjects), 0;
    // Only a path that was given is tested here. An empty one goes on to the engine, which decides
    // its outcome.
    if (!Empty(path) && !PagePathOk(path)) return Fail(kException, kTxtOpenFailed);
    return m_pCrypto->AddEncCertFromFile(path, static_cast<int>(IsBase64));
}

// ---- The root list and certificate list texts -------------------------------------------------------

long CcryptoctlCtrl::InitRootCert(LPCSTR RootCertCode) {
    // The access check runs before the record is emptied, so whatever a refusal recorded is kept.
    // m_pCrypto is used below without HaveEngine, so CheckAccess must also refuse when there is no
    // engine. InitRootCertFile depends on the same order.
    if (const std::int32_t code = CheckAccess(); code != 0) return code;
    EmptyError();
    if (Empty(RootCertCode)) return Fail(kParam, kTxtRootCodeEmpty);
    return m_pCrypto->InitRootCert(RootCertCode, Len(RootCertCode));
}

long CcryptoctlCtrl::InitRootCertFile(LPCSTR RootCertFile) {
    if (const std::int32_t code = CheckAccess(); code != 0) return code;
    EmptyError();
    if (Empty(RootCertFile)) return Fail(kParam, kTxtRootFileEmpty);
    if (!PagePathOk(RootCertFile)) return Fail(kException, kTxtOpenFailed);
    return m_pCrypto->InitRootCertFile(RootCertFile);
}

long CcryptoctlCtrl::InitRootCertFromSystem(LPCSTR sCertInfo, long InfoType) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(sCertInfo)) return Fail(kParam, kTxtRootInfoEmpty);
    return m_pCrypto->InitRootCertFromSystem(sCertInfo, static_cast<int>(InfoType));
}

long CcryptoctlCtrl::RootCertCount() {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->RootCertCount();
}

BSTR CcryptoctlCtrl::RootCertData(long i) {
    EmptyError();
    // An empty root list gives null without asking the engine for the entry. Whether i lies within
    // a filled list is left to the engine. RootCertParse does the same.
    if (!HaveEngine() || m_pCrypto->RootCertCount() == 0) return nullptr;
    std::uint32_t length = 0;
    char* text = m_pCrypto->RootCertData(static_cast<int>(i), &length);
    return MakeResultString(text, static_cast<long>(length));
}

long CcryptoctlCtrl::RootCertWnd(long i) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->RootCertWnd(static_cast<int>(i));
}

long CcryptoctlCtrl::RootCertSelect(long i) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->RootCertSelect(static_cast<int>(i));
}

BSTR CcryptoctlCtrl::RootCertParse(long i) {
    EmptyError();
    if (!HaveEngine() || m_pCrypto->RootCertCount() == 0) return nullptr;
    std::uint32_t length = 0;
    char* text = m_pCrypto->RootCertParse(static_cast<int>(i), &length);
    return MakeResultString(text, static_cast<long>(length));
}

BSTR CcryptoctlCtrl::GetUserCertList(long ShowCertType) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::uint32_t length = 0;
    // MY is the Windows system store of personal certificates.
    char* text = m_pCrypto->GetUserCertList("MY", static_cast<int>(ShowCertType), &length);
    return MakeResultString(text, static_cast<long>(length));
}

long CcryptoctlCtrl::CertListCount(LPCSTR sList) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(sList)) return Fail(kParam, kTxtListEmpty);
    // CertListParse splits at the same separator. The two must stay alike, or a page could not use
    // this count as the range of its indexes.
    return m_pCrypto->CountListItems(sList, "&&");
}

BSTR CcryptoctlCtrl::CertListParse(LPCSTR sList, long nIndex) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(sList)) return Fail(kParam, kTxtListEmpty), nullptr;
    std::uint32_t length = 0;
    char* text = m_pCrypto->GetListItem(sList, "&&", static_cast<int>(nIndex), &length);
    return MakeResultString(text, static_cast<long>(length));
}

BSTR CcryptoctlCtrl::CertInfoParse(LPCSTR sCert, long nFlag) {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    if (Empty(sCert)) return Fail(kParam, kTxtListEmpty), nullptr;
    // The page's flags are the engine's selectors: 1 SN, 2 issuer, any other the DN.
    std::uint32_t length = 0;
    char* text = m_pCrypto->GetCertInfoField(sCert, static_cast<int>(nFlag), &length);
    return MakeResultString(text, static_cast<long>(length));
}

// ---- The current CRL --------------------------------------------------------------------------------

long CcryptoctlCtrl::InitCRLFile(LPCSTR CrlFile) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(CrlFile)) return Fail(kParam, kTxtCrlFileParamEmpty);
    // A missing path is a parameter error, while a refused one gives the exception code and the
    // text of a file that cannot be opened.
    if (!PagePathOk(CrlFile)) return Fail(kException, kTxtOpenFailed);
    return m_pCrypto->InitCRLFile(CrlFile);
}

long CcryptoctlCtrl::InitCRL(LPCSTR CRLBase64Data) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(CRLBase64Data)) return Fail(kParam, kTxtParam);
    return m_pCrypto->InitCRL(CRLBase64Data, Len(CRLBase64Data));
}

// Reads the time a page passes for a CRL check. True with given false means that there is no time
// to use, and the callers then hand the engine a null pointer. False means that the time could not
// be read, and only then is *code set. The text counts only when isVerifyTime is exactly 1: with 2
// it is ignored, even if it is malformed.
bool CcryptoctlCtrl::PageTime(long isVerifyTime, LPCSTR text, FILETIME& utc, bool& given, std::int32_t* code) {
    given = false;
    if (isVerifyTime != 1 || Empty(text)) return true;
    CQV_DateTime reader;
    // Set before strToTime, which splits the text by them.
    reader.setSeparatorString(kTimeSeparators);
    FILETIME local{};
    if (reader.strToTime(text, local) != 0) {
        const std::string message = reader.getErrorMsg();
        // The callers return this code as their result, so a reader that failed with the code 0
        // must not pass it on: it would look like success. kParam takes its place, and a missing
        // message is replaced in the same way.
        const std::int32_t c = static_cast<std::int32_t>(reader.getErrorCode());
        *code = Fail(c != 0 ? c : kParam, message.empty() ? kTxtParam : message.c_str());
        return false;
    }
    // The page's time is local, while the times inside a CRL are UTC.
    if (!LocalFileTimeToFileTime(&local, &utc)) {
        *code = Fail(kParam, kTxtParam);
        return false;
    }
    // Set only after both conversions have worked, so the callers never pass on a half-filled
    // time.
    given = true;
    return true;
}

long CcryptoctlCtrl::VerifyCRL(LPCSTR CRLBase64Data, long IsVerifyTime, LPCSTR sSystemTime) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    if (Empty(CRLBase64Data)) return Fail(kParam, kTxtParam);
    std::vector<unsigned char> der;
    if (!CVORT_CryptoCtrl::Base64Decode(CRLBase64Data, Len(CRLBase64Data), der)) return Fail(kBase64, kTxtBase64DecodeFailed);
    FILETIME utc{};
    bool given = false;
    std::int32_t code = 0;
    // The CRL text has been decoded by now, so a bad CRL is reported before a bad time.
    if (!PageTime(IsVerifyTime, sSystemTime, utc, given, &code)) return code;
    // The flag goes to the engine as the page gave it, even when no time was given: with 1 and an
    // empty time text the engine gets 1 and a null pointer.
    return m_pCrypto->VerifyCRL(der.data(), static_cast<std::uint32_t>(der.size()), static_cast<int>(IsVerifyTime),
                                given ? &utc : nullptr);
}

long CcryptoctlCtrl::VerifyCRL2(long IsVerifyTime, LPCSTR sSystemTime) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    FILETIME utc{};
    bool given = false;
    std::int32_t code = 0;
    if (!PageTime(IsVerifyTime, sSystemTime, utc, given, &code)) return code;
    // Takes no CRL text, so the engine works on the CRL it already holds. The time is handled as
    // in VerifyCRL.
    return m_pCrypto->VerifyCRL2(static_cast<int>(IsVerifyTime), given ? &utc : nullptr);
}

long CcryptoctlCtrl::CRLVerifyCert(long i) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    return m_pCrypto->CRLVerifyCert(static_cast<int>(i));
}

BSTR CcryptoctlCtrl::ExportCRL() {
    EmptyError();
    if (!HaveEngine()) return nullptr;
    std::uint32_t length = 0;
    char* text = m_pCrypto->ExportCRL(&length);
    return MakeResultString(text, static_cast<long>(length));
}

long CcryptoctlCtrl::ExportCRLFile(LPCSTR CrlFile, long IsBase64) {
    EmptyError();
    if (!HaveEngine()) return kNoCipherObjects;
    // The file name matters only when a CRL is loaded. Without one, both path checks are passed
    // over and the engine reports the outcome, whatever the name is.
    if (m_pCrypto->m_pCRL != nullptr && Empty(CrlFile)) return Fail(kParam, kTxtCrlFileNameEmpty);
    // A refused target is recorded with kParam and the text for a file that cannot be created,
    // unlike the import methods, which use kException and the text for opening.
    if (!Empty(CrlFile) && m_pCrypto->m_pCRL != nullptr && !PagePathOk(CrlFile)) return Fail(kParam, kTxtCreateFailed);
    return m_pCrypto->ExportCRLFile(CrlFile, static_cast<int>(IsBase64));
}
