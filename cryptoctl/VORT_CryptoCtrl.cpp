// CVORT_CryptoCtrl: construction and destruction, the error record, the result buffer, the
// certificate slots and the ways certificates come into them (the selection dialog, the pair
// enumeration, look-ups in "MY" by serial number and subject DN, DER bytes), and the viewer.
#include "VORT_CryptoCtrl.h"

#include "CryptoCtrlErrors.h"
#include "stdCertXP.h"

#include "cryptoClass/StringUtil.h"
#include "cryptoClass/stdCertPair.h"

#include <cstring>
#include <new>

using namespace cryptoctl;

namespace {

// CertCreateCertificateContext and CertGetIntendedKeyUsage both take this value, so SetCert
// decodes DER under the same encodings that the usage look-ups read.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Filter bits of the store searches and the selection dialog.
constexpr unsigned long kRootVerified = 0x1;
constexpr unsigned long kPrivateKey = 0x4;
constexpr unsigned long kSigningUsage = 0x8;
constexpr unsigned long kEncryptionUsage = 0x10;
constexpr unsigned long kEndEntity = 0x40;
// This bit and the next one are set only when FilterCertCN or FilterCertEMail holds text, so an
// empty filter does not narrow the selection.
constexpr unsigned long kSubjectCn = 0x400;
constexpr unsigned long kSubjectEmail = 0x800;
constexpr unsigned long kIssuerVort = 0x1000;

// The key-usage byte: exactly 0x80 signing, exactly 0x30 encryption, 255 without the extension.
unsigned UsageByte(const CERT_CONTEXT* cert) {
    // One byte is asked for, so usage bits beyond the first byte are not seen. A usage byte of
    // zero counts as 255, the same as a missing extension.
    BYTE usage = 0;
    if (!CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1) || usage == 0) return 255;
    return usage;
}

// 1 signing, 2 encryption, 255 no key usage, 0 any other usage.
int KindOf(const CERT_CONTEXT* cert) {
    // The match is exact, not a bit test: 0x80 gives 1, but 0xC0 (0x80 with 0x40 added) gives 0,
    // and the look-ups by serial number then refuse the certificate.
    switch (UsageByte(cert)) {
    case 0x80: return 1;
    case 0x30: return 2;
    case 255: return 255;
    default: return 0;
    }
}

// Zero adds no filter bit, 1 adds the signing bit, and every other value, 2 or 7 alike, adds the
// encryption bit.
unsigned long UsageBitOf(int kindShown) {
    if (kindShown == 0) return 0;
    return kindShown == 1 ? kSigningUsage : kEncryptionUsage;
}

}  // namespace

CVORT_CryptoCtrl::CVORT_CryptoCtrl() {
    // The record comes first, so that Fail and FailSystem have somewhere to write from the start.
    // It may still be null when memory fails, which is why every user of m_pError tests it.
    NewError();
    m_pCertExt = new (std::nothrow) stdCertExt;
    if (m_pCertExt != nullptr) m_pCertExt->InitDefaultCompareCertExt();
    m_pEncCertArray = new stdCertCollection;
    RootCertCollection = new stdRootCertCollection;
    // Failures leave the list shorter; they are not reported.
    RootCertCollection->InitRootCertFromCode();
    // The roots from the "VORT" store are loaded after the built-in ones into the same list, which
    // the later searches receive as their trusted roots.
    RootCertCollection->InitRootCertFromRootStore(const_cast<char*>("VORT"), 0);
}

CVORT_CryptoCtrl::~CVORT_CryptoCtrl() {
    m_TimeStampServers.clear();
    FreeTemp();
    FreeCertTable();
    // The CRL context is a counted reference held by the engine and is given back here once.
    if (m_pCRL != nullptr) CertFreeCRLContext(m_pCRL);
    m_pCRL = nullptr;
    if (m_pEncCertArray != nullptr) m_pEncCertArray->Clear();
    delete m_pEncCertArray;
    if (RootCertCollection != nullptr) RootCertCollection->Clear();
    delete RootCertCollection;
    delete m_pCertExt;
    // This deletes only a record the engine made itself; one shared through SetErrorRecord is
    // merely forgotten and stays with the control.
    DeleteError();
    // The PIN's buffer wipes itself as the engine goes.
}

// ---- Error record and result buffer ---------------------------------------------------------------

void CVORT_CryptoCtrl::NewError() {
    DeleteError();
    m_pError = new (std::nothrow) C_VORT_Error;
    // Ownership follows the allocation: when it fails, m_pError is null and the flag is false, and
    // the engine goes on without a record.
    m_bOwnError = m_pError != nullptr;
}

void CVORT_CryptoCtrl::DeleteError() {
    if (m_bOwnError) delete m_pError;
    m_pError = nullptr;
    m_bOwnError = false;
}

// DeleteError leaves m_bOwnError false and nothing here sets it again, so the engine does not
// delete the given record. The caller must keep it alive for as long as the engine uses it.
void CVORT_CryptoCtrl::SetErrorRecord(C_VORT_Error* record) {
    DeleteError();
    m_pError = record;
}

void CVORT_CryptoCtrl::ClearError() {
    if (m_pError != nullptr) m_pError->FreeError();
}

std::int32_t CVORT_CryptoCtrl::RecordedCode() const {
    return m_pError != nullptr ? static_cast<std::int32_t>(m_pError->GetLastErrorCode()) : 0;
}

// The code is returned even without a record, so callers can write "return Fail(...)" and still
// hand out the right status.
std::int32_t CVORT_CryptoCtrl::Fail(std::int32_t code, const char* text) {
    if (m_pError != nullptr) m_pError->GetUserLastError(text, static_cast<std::uint32_t>(code));
    return code;
}

std::int32_t CVORT_CryptoCtrl::FailSystem(const char* text) {
    // The system code is read before anything else, since a later call could replace it. As a
    // signed value, codes with the top bit set turn negative: 0x80092004 becomes -2146885628.
    const DWORD code = GetLastError();
    if (m_pError != nullptr) m_pError->GetSystemLastError(text, code);
    return static_cast<std::int32_t>(code);
}

void CVORT_CryptoCtrl::FreeTemp() {
    delete[] m_pResult;
    m_pResult = nullptr;
    m_dwResultLen = 0;
}

// The old buffer is freed before the copy, so data must not point into the current result. When
// memory fails, outLength is left unwritten and the old result is already gone.
char* CVORT_CryptoCtrl::SetResult(const void* data, std::size_t length, std::uint32_t* outLength) {
    FreeTemp();
    // The extra byte holds the closing zero and is not counted: three bytes of data take a buffer
    // of four and report length 3. Empty data still gives a valid pointer to a single zero.
    m_pResult = new (std::nothrow) unsigned char[length + 1];
    if (m_pResult == nullptr) {
        Fail(kMemory, kTxtOutOfMemory);
        return nullptr;
    }
    if (length > 0) memcpy(m_pResult, data, length);
    m_pResult[length] = 0;
    m_dwResultLen = static_cast<std::uint32_t>(length);
    if (outLength != nullptr) *outLength = m_dwResultLen;
    return reinterpret_cast<char*>(m_pResult);
}

// ---- Slots ------------------------------------------------------------------------------------------

int CVORT_CryptoCtrl::IsCertInit(int index) {
    // The record is cleared first, so an earlier error is lost by this call, and after a 0 the
    // record tells why this check failed.
    ClearError();
    if (index < 0 || index >= kSlotCount) return Fail(kParam, kTxtIndexOutOfRange), 0;
    if (UserCertSlots[index] == nullptr) return Fail(kNotInitialized, kTxtCertNotInitialized), 0;
    return 1;
}

void CVORT_CryptoCtrl::PutSlot(int index, const CERT_CONTEXT* cert) {
    // The duplicate is taken before the old context is freed, so passing the context the slot
    // already holds works. The caller keeps its own reference. The index is not checked here;
    // callers must pass 0 to 10.
    const CERT_CONTEXT* dup = cert != nullptr ? CertDuplicateCertificateContext(cert) : nullptr;
    if (UserCertSlots[index] != nullptr) CertFreeCertificateContext(UserCertSlots[index]);
    UserCertSlots[index] = dup;
}

void CVORT_CryptoCtrl::FreeCertTable() {
    for (int i = 0; i < kSlotCount; ++i) PutSlot(i, nullptr);
}

std::int32_t CVORT_CryptoCtrl::InitCertFromStore(const char* title, int base, int kindShown) {
    ClearError();
    // The slots filled are base and base + 1, so only the first slot of a pair is accepted.
    if (base != 0 && base != 2 && base != 4) return Fail(kParam, kTxtParam);
    stdCertPair pair;
    pair.SetValidUserCertTimeMode(static_cast<unsigned long>(ValidCertTimeMode));
    // For base 0 and kindShown 1 the bits add up to 0x1048 here and to 0x104D after the client
    // bits below; a CN filter makes that 0x144D.
    unsigned long flags = kIssuerVort | kEndEntity | UsageBitOf(kindShown);
    if (!FilterCertCN.empty()) flags |= kSubjectCn;
    if (!FilterCertEMail.empty()) flags |= kSubjectEmail;
    const char* stores = "AddressBook,CA";
    if (base == 0) {
        stores = "MY";
        flags |= kPrivateKey | kRootVerified;
    }
    const CERT_CONTEXT* chosen = pair.SelectCertFromStore(
        const_cast<char*>(stores), const_cast<char*>(FilterCertCN.c_str()), const_cast<char*>(FilterCertEMail.c_str()),
        flags, RootCertCollection, const_cast<char*>(title != nullptr ? title : ""));
    if (chosen == nullptr) {
        const std::int32_t code = static_cast<std::int32_t>(pair.GetErrorCode());
        // A dialog closed without a choice keeps its own code and text. For other failures the
        // pair's code is passed on, and a zero becomes kCertNotFound so that a failure is not
        // returned as success.
        if (code == kNotSelected) return Fail(kNotSelected, kTxtNotSelected);
        const std::string text = pair.GetErrorMsg();
        return Fail(code != 0 ? code : kCertNotFound, !text.empty() ? text.c_str() : kTxtSelectFailed);
    }
    // The slots are emptied only once a certificate was chosen, so a cancelled dialog leaves the
    // old ones in place. From here on a missing partner leaves both empty.
    PutSlot(base, nullptr);
    PutSlot(base + 1, nullptr);
    const unsigned usage = UsageByte(chosen);
    // Any usage other than exactly signing or exactly encryption, a missing one included, makes
    // the certificate serve both roles. A mixed usage such as 0xC0 is thus accepted here, while
    // the look-up by serial number refuses it.
    if (usage != 0x80 && usage != 0x30) {
        PutSlot(base, chosen);
        PutSlot(base + 1, chosen);
        return 0;
    }
    // The partner comes from the chosen certificate's own store; the pair keeps the signing one
    // as its certificate and the encryption one as its other certificate.
    const CERT_CONTEXT* held = CertDuplicateCertificateContext(chosen);
    const CERT_CONTEXT* other = pair.FindOtherDoubleCert(held, nullptr, 0, nullptr);
    CertFreeCertificateContext(held);
    if (other == nullptr || pair.GetCertContext() == nullptr) return Fail(kCertNotFound, kTxtNoPartner);
    PutSlot(base, pair.GetCertContext());
    PutSlot(base + 1, pair.GetOtherCertContext());
    return 0;
}

std::int32_t CVORT_CryptoCtrl::EnumClientCert(int kindShown) {
    ClearError();
    stdCertPair pair;
    pair.SetValidUserCertTimeMode(static_cast<unsigned long>(ValidCertTimeMode));
    const unsigned long flags = kIssuerVort | kEndEntity | kPrivateKey | kRootVerified | UsageBitOf(kindShown);
    const long code = pair.EnumDoubleCert(const_cast<char*>("MY"), 0, nullptr, flags, RootCertCollection);
    if (code != 0) {
        const std::string text = pair.GetErrorMsg();
        return Fail(static_cast<std::int32_t>(code), !text.empty() ? text.c_str() : kTxtEnumDoubleCertFailed);
    }
    // Slots 0 and 1 are replaced only when both halves are there; otherwise they keep what they
    // held.
    if (pair.GetCertContext() != nullptr && pair.GetOtherCertContext() != nullptr) {
        PutSlot(0, pair.GetCertContext());
        PutSlot(1, pair.GetOtherCertContext());
        return 0;
    }
    return RecordedCode();
}

char* CVORT_CryptoCtrl::GetSubjectBySN(const char* serial, int* kind, const char* storeName) {
    FreeTemp();
    stdCert finder;
    // No root list and no time mode are given, unlike in FindClientCertBySN, so a subject found
    // here does not mean that the later search accepts the certificate.
    const CERT_CONTEXT* cert =
        finder.FindCertBySN(const_cast<char*>(serial != nullptr ? serial : ""), const_cast<char*>(storeName), 0, nullptr);
    if (cert == nullptr) {
        Fail(kCertNotFound, kTxtWantedNotFound);
        return nullptr;
    }
    std::string subject = finder.GetCertSubject(cert);
    // With RDN type 1 "CN=A, S=B, C=D" becomes "CN=A,ST=B,C=D".
    if (RDNType == 1)
        subject = StrReplaceAll(StrReplaceAll(StrReplaceAll(subject, "S=", "ST="), "s=", "st="), ", ", ",");
    const int found = KindOf(cert);
    if (found == 0) {
        Fail(kCertNotFound, kTxtSelectFailed);
        return nullptr;
    }
    // The kind is written only on success, and a caller that does not need it may pass null.
    if (kind != nullptr) *kind = found;
    return SetResult(subject.data(), subject.size(), nullptr);
}

const CERT_CONTEXT* CVORT_CryptoCtrl::FindClientCertBySN(const char* serial, int* kind, const char* storeName) {
    stdCert finder;
    finder.SetValidUserCertTimeMode(static_cast<unsigned long>(ValidCertTimeMode));
    const CERT_CONTEXT* cert = finder.FindCertBySN(const_cast<char*>(serial != nullptr ? serial : ""),
                                                   const_cast<char*>(storeName), 0, RootCertCollection);
    if (cert == nullptr) {
        Fail(kCertNotFound, kTxtWantedNotFound);
        return nullptr;
    }
    const int found = KindOf(cert);
    if (found == 0) {
        Fail(kCertNotFound, kTxtSelectFailed);
        return nullptr;
    }
    if (kind != nullptr) *kind = found;
    // The duplicate gives the caller a reference that does not depend on the local finder.
    // TakeWithKey releases it for the Init methods.
    return CertDuplicateCertificateContext(cert);
}

// The wanted kind (1, 2 or 255) goes to the finder itself, so the result is not tested with KindOf
// again.
const CERT_CONTEXT* CVORT_CryptoCtrl::FindClientCertByDN(const char* subject, int kind, const char* storeName) {
    stdCert finder;
    finder.SetValidUserCertTimeMode(static_cast<unsigned long>(ValidCertTimeMode));
    // The finder compares the DN texts in the engine's form, so a text from GetSubjectBySN matches.
    finder.SetRDNType(static_cast<unsigned long>(RDNType));
    const CERT_CONTEXT* cert = finder.FindCertByDN(const_cast<char*>(subject != nullptr ? subject : ""), kind,
                                                   const_cast<char*>(storeName), 0, RootCertCollection);
    if (cert == nullptr) {
        Fail(kCertNotFound, kTxtWantedNotFound);
        return nullptr;
    }
    return CertDuplicateCertificateContext(cert);
}

std::int32_t CVORT_CryptoCtrl::CheckCertPrivateKey(const CERT_CONTEXT* cert) {
    if (cert == nullptr) return Fail(kParam, kTxtParam);
    const CERT_CONTEXT* dup = CertDuplicateCertificateContext(cert);
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = FALSE;
    // The silent flag makes a provider that would need a dialog fail instead of showing one. The
    // provider handle is released only when callerFrees says so, because otherwise it is not the
    // caller's to release.
    const BOOL ok = CryptAcquireCertificatePrivateKey(dup, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &keySpec,
                                                      &callerFrees);
    std::int32_t code = 0;
    if (!ok)
        code = FailSystem(kTxtCertHasNoKey);
    else if (callerFrees)
        CryptReleaseContext(prov, 0);
    // The duplicate is freed after FailSystem has read the last error, which this call could
    // otherwise change.
    CertFreeCertificateContext(dup);
    return code;
}

// The reference in found is consumed on every path, so callers must not use or free it afterwards.
// A negative second means that only one slot is filled.
std::int32_t CVORT_CryptoCtrl::TakeWithKey(const CERT_CONTEXT* found, int first, int second) {
    const std::int32_t keyCode = CheckCertPrivateKey(found);
    if (keyCode == 0) {
        PutSlot(first, found);
        if (second >= 0) PutSlot(second, found);
    }
    CertFreeCertificateContext(found);
    // Whatever system code the key check gave, the caller gets kCertNotFound.
    return keyCode == 0 ? 0 : Fail(kCertNotFound, kTxtNoPrivateKey);
}

std::int32_t CVORT_CryptoCtrl::InitClientCertBySN(const char* serial) {
    ClearError();
    // Both client slots are emptied before the search, so a failure cannot leave a certificate of
    // the previous client behind.
    PutSlot(0, nullptr);
    PutSlot(1, nullptr);
    int kind = 0;
    const char* subjectText = GetSubjectBySN(serial, &kind, "MY");
    if (subjectText == nullptr) return Fail(kFirstNotFound, kTxtSubjectNotFound);
    // The text lies in the result buffer, so it is copied before FreeTemp releases that buffer;
    // the partner search below still needs it.
    const std::string subject = subjectText;
    FreeTemp();
    // A certificate without key usage serves as both signing and encryption certificate, so no
    // partner is searched.
    if (kind == 255) {
        int found = 0;
        const CERT_CONTEXT* cert = FindClientCertBySN(serial, &found, "MY");
        if (cert == nullptr) return Fail(kPartnerNotFound, kTxtNoUsageNotFound);
        return TakeWithKey(cert, 0, 1);
    }
    if (kind != 1 && kind != 2) return RecordedCode();
    // The certificate with that serial number goes into its own slot, its partner into the other.
    const bool signing = kind == 1;
    // A signing certificate goes to slot 0 and its partner to slot 1; for an encryption
    // certificate it is the other way round.
    const int own = signing ? 0 : 1, partner = signing ? 1 : 0;
    int found = 0;
    const CERT_CONTEXT* cert = FindClientCertBySN(serial, &found, "MY");
    if (cert == nullptr) return Fail(kFirstNotFound, signing ? kTxtSignNotFound : kTxtEncNotFound);
    std::int32_t code = TakeWithKey(cert, own, -1);
    if (code != 0) return code;
    // The partner has the same subject but the opposite kind. If it is missing or its key is
    // unusable, the call fails while the first certificate stays in its slot.
    const CERT_CONTEXT* other = FindClientCertByDN(subject.c_str(), signing ? 2 : 1, "MY");
    if (other == nullptr) return Fail(kPartnerNotFound, signing ? kTxtEncNotFound : kTxtSignNotFound);
    return TakeWithKey(other, partner, -1);
}

std::int32_t CVORT_CryptoCtrl::InitClientCertByDN(const char* subject) {
    ClearError();
    PutSlot(0, nullptr);
    PutSlot(1, nullptr);
    // A certificate without key usage is tried first, and a hit settles the call: if its key is
    // unusable, the signing and encryption pair is not tried.
    if (const CERT_CONTEXT* single = FindClientCertByDN(subject, 255, "MY")) return TakeWithKey(single, 0, 1);
    const CERT_CONTEXT* sign = FindClientCertByDN(subject, 1, "MY");
    if (sign == nullptr) return RecordedCode();
    std::int32_t code = TakeWithKey(sign, 0, -1);
    if (code != 0) return code;
    const CERT_CONTEXT* enc = FindClientCertByDN(subject, 2, "MY");
    // The search has just recorded its code, which is returned. Slot 0 keeps the signing
    // certificate in this case.
    if (enc == nullptr) return RecordedCode();
    return TakeWithKey(enc, 1, -1);
}

std::int32_t CVORT_CryptoCtrl::SetCert(const unsigned char* der, std::uint32_t length, int index) {
    ClearError();
    // PutSlot does not check its index, so the range is tested here.
    if (index < 0 || index >= kSlotCount) return Fail(kParam, kTxtIndexOutOfRange);
    if (der == nullptr || length == 0) return Fail(kParam, kTxtParam);
    const CERT_CONTEXT* cert = CertCreateCertificateContext(kEncoding, der, length);
    if (cert == nullptr) return FailSystem(kTxtCreateCertFailed);
    // The slot takes its own reference, so the one from the creation is released next. Bytes that
    // do not decode never get this far, and the slot keeps its old certificate.
    PutSlot(index, cert);
    CertFreeCertificateContext(cert);
    return 0;
}

std::int32_t CVORT_CryptoCtrl::ViewCert(int index) {
    // IsCertInit returns only 0 or 1, so the reason for a refusal is fetched from the record.
    if (!IsCertInit(index)) return RecordedCode();
    // A viewer that could not be shown is a failure, not a success.
    const std::int32_t shown = stdCertXP::ViewCert(UserCertSlots[index], 0);
    return shown;
}

// The type shapes the text GetSubjectBySN returns and the form FindClientCertByDN compares in, so
// a subject text kept across a change of type may no longer match. The returned reference allows
// chained calls.
CVORT_CryptoCtrl& CVORT_CryptoCtrl::SetRDNType(int type) {
    RDNType = type;
    return *this;
}

void CVORT_CryptoCtrl::SetDNHashType(std::int32_t value) {
    m_nDNHashType = value;
    m_bWriteConfirmed = false;
}

// The flag is cleared even when the value stays the same; the stored answer in m_bOverwriteAllowed
// is not touched here.
void CVORT_CryptoCtrl::SetOnlyOneConfirmWriteFile(std::int32_t value) {
    m_nOnlyOneConfirmWriteFile = value;
    m_bWriteConfirmed = false;
}
