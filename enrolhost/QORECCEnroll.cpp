// The SM2 engine's life, its key context (key type, key, PIN, container by certificate serial)
// and the log-on signature.
#include "enrolhost/QORECCEnroll.h"

#include "enrolhost/CspCall.h"
#include "enrolhost/DebugLog.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/skf/SKF_HandlerImp.h"

#include <cstring>
#include <new>

namespace QORIPC {

namespace {

constexpr const char* kSource = "QORECCEnroll";
// Parts the container name from the application name in the handler's answer to a serial number
// lookup.
constexpr char kResponseSeparator[] = "|*|";
constexpr uint32_t kSignatureRoom = 4096;
constexpr uint32_t kDigestRoom = 256;
constexpr uint32_t kCertRoom = 8192;
constexpr uint32_t kSm2SignatureLength = 64;
constexpr uint32_t kSm2CoordinateLength = 32;

// Base64 on one line; empty for no bytes.
std::u16string Base64Text(const BYTE* bytes, uint32_t length) {
    enrolhost::CBase64Coder coder;
    const char16_t* text = coder.Encode(bytes, length);
    return text ? std::u16string(text) : std::u16string();
}

// One DER INTEGER of a 32-byte unsigned big-endian number: a zero byte ahead of a top bit.
void AppendSignatureInteger(const BYTE* value, std::vector<BYTE>& der) {
    // DER integers are signed, so a first byte of 0x80 or more would read as negative without a
    // zero ahead of it. A value starting 0x9A becomes 02 21 00 9A..., 35 bytes in all; one
    // starting 0x7F becomes 02 20 7F..., 34 bytes. The caller must supply 32 readable bytes.
    const bool pad = value[0] >= 0x80;
    der.push_back(0x02);
    der.push_back(static_cast<BYTE>(kSm2CoordinateLength + (pad ? 1 : 0)));
    if (pad) der.push_back(0x00);
    der.insert(der.end(), value, value + kSm2CoordinateLength);
}

}  // namespace

std::u16string& CurrentKeyName() {
    // One string serves every engine in the process, so a key chosen through one engine changes
    // the name the others see. Being local to the function, it is constructed on first use and
    // does not depend on the initialisation order of other globals.
    static std::u16string name;
    return name;
}

// The base class is constructed before the members, so its m_pLog can already be handed to the
// registry here.
CQORECCEnroll::CQORECCEnroll() : m_KeyTypes(m_pLog) {}

CQORECCEnroll::~CQORECCEnroll() {
    // The key is closed before the handler is released, because the pointer must not be used after
    // Release.
    if (m_QORUSBKEYHandler) {
        m_QORUSBKEYHandler->Close();
        m_QORUSBKEYHandler->Release();
        m_QORUSBKEYHandler = nullptr;
    }
}

// Gives the code back so that an operation can end with a single return statement. The last error
// is stored even when there is no log.
uint32_t CQORECCEnroll::Caught(uint32_t code, const char* function, int line) {
    m_ulErrorCode = code;
    if (m_pLog) m_pLog->WriteNumber("抛异常点： ", code, kSource, function, line);
    return code;
}

// Leaves m_ulErrorCode alone. Operations that must record the failure wrap the result in Caught,
// while SetPin and GetPin return it directly.
uint32_t CQORECCEnroll::RequireHandler(const char* function, int line) {
    if (m_QORUSBKEYHandler) return 0;
    if (m_pLog) m_pLog->Write("m_QORUSBKEYHandler == NULL", nullptr, kSource, function, line);
    return ECCENROLL_NO_HANDLER;
}

// Fetches what the previous handler call left in its response buffer, so no other handler call may
// come in between. The caller must have checked the handler. On failure bytes keeps its old
// content, since the swap comes last.
uint32_t CQORECCEnroll::ReadResponse(std::vector<BYTE>& bytes) {
    uint32_t size = 0;
    if (uint32_t rv = m_QORUSBKEYHandler->GetBuffer(nullptr, &size)) return rv;
    std::vector<BYTE> buffer;
    try {
        // The size comes from the handler, so a failed allocation is turned into a code here;
        // exceptions must not leave the engine.
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return ECCENROLL_NO_MEMORY;
    }
    if (uint32_t rv = m_QORUSBKEYHandler->GetBuffer(buffer.data(), &size)) return rv;
    // The second call may report another size than the first; the result is cut to what was
    // allocated.
    buffer.resize(std::min<size_t>(size, buffer.size()));
    bytes.swap(buffer);
    return 0;
}

// ---- Key-type registry ----

void CQORECCEnroll::AddUSBKeyType(const std::u16string& keyType, const std::u16string& devName,
                                  const std::u16string& skfDllName, const std::u16string& keyDllName,
                                  const std::u16string& userId) {
    m_KeyTypes.AddUSBKeyType(keyType, devName, skfDllName, keyDllName, userId);
}

// The handler goes along, null or not, because the certificates it has gathered belong to the list
// being emptied.
void CQORECCEnroll::ClearKeyType() { m_KeyTypes.ClearKeyType(m_QORUSBKEYHandler); }

uint32_t CQORECCEnroll::EnumUSBKeyName(const std::u16string& keyType, uint16_t index, std::u16string& keyName) {
    return m_KeyTypes.EnumUSBKeyName(keyType, index, keyName);
}

// ---- Key context ----

uint32_t CQORECCEnroll::SetUSBKeyType(const std::u16string& appName, const std::u16string& keyType,
                                      const std::u16string& keyName, uint32_t forceNew) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::SetUSBKeyType";
    m_ulErrorCode = 0;
    const uint32_t resolved = m_KeyTypes.FindUSBKeyType(keyType, keyName, m_strSKFDllName, m_strKeyDllName, m_strUserID);
    if (resolved == KEYTYPE_NOT_FOUND) return Caught(resolved, kFn, __LINE__);
    if (resolved != 0) {
        // The key-type file did not load: the key keeps its handler and the names change.
        m_ulErrorCode = resolved;
    } else if (!m_strSKFDllName.empty() && !m_strKeyDllName.empty()) {
        // Without forceNew the existing handler is kept, together with the certificates it has
        // gathered; GatherSm2Certificates depends on that when it moves from key to key.
        if (forceNew && m_QORUSBKEYHandler && m_KeyTypes.ConfigFileExists()) {
            m_QORUSBKEYHandler->Release();
            m_QORUSBKEYHandler = nullptr;
        }
        if (!m_QORUSBKEYHandler) m_QORUSBKEYHandler = new CSKF_HandlerImp;
        // Runs for a kept handler too, as the newly chosen key may need a different library. If it
        // fails, the application and key names stay as they were.
        if (uint32_t rv = m_QORUSBKEYHandler->InitLib(enrolhost::AnsiText(m_strKeyDllName).c_str()))
            return Caught(rv, kFn, __LINE__);
    }
    m_strAppName = appName;
    CurrentKeyName() = keyName;
    return m_ulErrorCode;
}

uint32_t CQORECCEnroll::ConfirmContainer(const std::u16string& container, enrolhost::CContainerConsent::Use use,
                                         const char* function, int line) {
    // The answer is looked up by key name and container together, so CurrentKeyName() must already
    // name the right key. Call this before the container is changed: nothing here undoes an
    // earlier step.
    if (m_Consent.Allowed(CurrentKeyName(), container, use)) return 0;
    m_ulErrorCode = static_cast<uint32_t>(ERROR_CANCELLED);
    if (m_pLog) m_pLog->WriteNumber("用户拒绝使用密钥容器： ", m_ulErrorCode, kSource, function, line);
    return m_ulErrorCode;
}

// The order is fixed: the application is opened first, the log-in applies to it, and the container
// is opened inside it. Any step that fails ends the sequence with its code recorded.
uint32_t CQORECCEnroll::OpenKey(const std::u16string& containerName, uint32_t create) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::OpenKey";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    if (uint32_t rv = m_QORUSBKEYHandler->OpenKey(enrolhost::AnsiText(m_strAppName).c_str()))
        return Caught(rv, kFn, __LINE__);
    // The handler's own code is dropped in favour of one fixed code, so callers can recognise a
    // failed log-in whatever the driver reported.
    if (m_QORUSBKEYHandler->Login(nullptr, USER_TYPE) != 0) return Caught(ECCENROLL_LOGIN_FAILED, kFn, __LINE__);
    if (uint32_t rv = m_QORUSBKEYHandler->OpenContainer(enrolhost::AnsiText(containerName).c_str(), create))
        return Caught(rv, kFn, __LINE__);
    return 0;
}

uint32_t CQORECCEnroll::SetPin(const std::u16string& pin) {
    if (RequireHandler("QORIPC::CQORECCEnroll::SetPin", __LINE__)) return ECCENROLL_NO_HANDLER;
    return m_QORUSBKEYHandler->SetPin(enrolhost::AnsiText(pin).c_str());
}

uint32_t CQORECCEnroll::GetPin(std::u16string& pin) {
    // The kept PIN stays with the handler: a page that asks gets an empty text.
    if (RequireHandler("QORIPC::CQORECCEnroll::GetPin", __LINE__)) return ECCENROLL_NO_HANDLER;
    pin.clear();
    return 0;
}

uint32_t CQORECCEnroll::GetContainerNameByCertSN(const std::u16string& serial, std::u16string& containerName) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::GetContainerNameByCertSN";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    if (uint32_t rv = m_QORUSBKEYHandler->GetContainerNameByCertSN(enrolhost::AnsiText(serial).c_str()))
        return Caught(rv, kFn, __LINE__);
    std::vector<BYTE> response;
    if (uint32_t rv = ReadResponse(response)) return Caught(rv, kFn, __LINE__);
    const std::string text(response.begin(), response.end());
    // For "C1|*|App" the separator is at 2, so the container is "C1" and the application starts at
    // 2 + 3 = 5, "App". Without a separator the whole text is the container and the application is
    // empty.
    const size_t at = text.find(kResponseSeparator);
    const std::string container = text.substr(0, at);
    const std::string app = at == std::string::npos ? std::string() : text.substr(at + strlen(kResponseSeparator));
    // Replaces the engine's application name, so a following OpenKey opens the application that
    // holds this certificate. Passing c_str() ends both names at their first zero byte.
    m_strAppName = enrolhost::WideText(app.c_str());
    containerName = enrolhost::WideText(container.c_str());
    return 0;
}

// ---- Log-on signature ----

void CQORECCEnroll::GatherSm2Certificates(uint32_t listAll) {
    const std::string start = enrolhost::AnsiText(m_strCertStartTime), end = enrolhost::AnsiText(m_strCertEndTime);
    bool listStarted = false;
    // The counter is wider than the 16-bit index it supplies: a uint16_t could not exceed 0xFFFF
    // and the loop would have no upper end. Normally the first error or empty name ends it.
    for (uint32_t index = 0; index <= 0xFFFF; ++index) {
        std::u16string name;
        if (EnumUSBKeyName(kSm2KeyType, static_cast<uint16_t>(index), name) != 0 || name.empty()) break;
        // A key that cannot be set up is skipped, so one faulty entry does not hide the
        // certificates of the others.
        if (SetUSBKeyType(u"", kSm2KeyType, name, 0) != 0) continue;
        if (!m_QORUSBKEYHandler) continue;
        m_QORUSBKEYHandler->SetCertTime(start.c_str(), end.c_str());
        // The list starts afresh with the first key that reaches it, whichever index that is.
        m_ulErrorCode = m_QORUSBKEYHandler->GetCerts(nullptr, nullptr, listStarted ? 0 : 1,
                                                     enrolhost::AnsiText(name).c_str(), listAll);
        listStarted = true;
    }
}

uint32_t CQORECCEnroll::GetSignedData(const std::u16string& randomText, std::u16string& signature) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::GetSignedData";
    m_ulErrorCode = 0;
    // The steps run in a lambda so that each early return still reaches the Close below and the
    // single Caught that records the code.
    const uint32_t rv = [&]() -> uint32_t {
        GatherSm2Certificates(0);
        if (uint32_t r = RequireHandler(kFn, __LINE__)) return r;
        const std::string rootDN = enrolhost::AnsiText(m_strRootCertDN);
        if (uint32_t r = m_QORUSBKEYHandler->SelectCert(0, 0, rootDN.empty() ? nullptr : rootDN.c_str(), 1)) return r;
        const char* chosen = m_QORUSBKEYHandler->GetCurrentCertName();
        const std::u16string keyName = enrolhost::WideText(chosen ? chosen : "");
        // Gathering left the engine on the last key visited, so it must be switched to the key of
        // the chosen certificate before anything is opened. Passing 0 keeps the handler that holds
        // the choice.
        if (uint32_t r = SetUSBKeyType(u"", kSm2KeyType, keyName, 0)) return r;
        // Each step on the key names itself in the debug file when it fails.
        auto step = [&](const char* what, uint32_t r) {
            if (r && m_pLog) m_pLog->WriteNumber(what, r, kSource, kFn, __LINE__);
            return r;
        };
        // Calls the handler directly with null names; the engine's own OpenKey would pass
        // m_strAppName, which the key choice above has just emptied.
        if (uint32_t r = step("GetSignedData::OpenKey", m_QORUSBKEYHandler->OpenKey(nullptr))) return r;
        if (uint32_t r = step("GetSignedData::Login", m_QORUSBKEYHandler->Login(nullptr, USER_TYPE))) return r;
        if (uint32_t r = step("GetSignedData::OpenContainer", m_QORUSBKEYHandler->OpenContainer(nullptr, 0)))
            return r;
        const std::string message = enrolhost::AnsiText(randomText);
        m_QORUSBKEYHandler->SetDevName(enrolhost::AnsiText(CurrentKeyName()).c_str());
        std::vector<BYTE> der(kSignatureRoom, 0);
        uint32_t length = kSignatureRoom;
        if (uint32_t r = step("GetSignedData::P1Sign",
                              P1Sign(reinterpret_cast<const BYTE*>(message.data()), static_cast<uint32_t>(message.size()),
                                     der.data(), &length, 1)))
            return r;
        // P1Sign sets length to the size of its result even if that did not fit, so the size is
        // capped at the buffer before it is read.
        signature = Base64Text(der.data(), std::min(length, kSignatureRoom));
        CurrentKeyName() = keyName;
        return 0;
    }();
    // Runs after success and failure alike. The handler can still be null here if no key of the
    // type was set up.
    if (m_QORUSBKEYHandler) m_QORUSBKEYHandler->Close();
    return rv ? Caught(rv, kFn, __LINE__) : 0;
}

// Opens no key and asks for no choice: it relies on the handler still holding the certificate
// picked in GetSignedData, so call it before a forced key choice replaces the handler.
uint32_t CQORECCEnroll::GetSignedCert(std::u16string& certificate) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::GetSignedCert";
    m_ulErrorCode = 0;
    if (uint32_t rv = RequireHandler(kFn, __LINE__)) return Caught(rv, kFn, __LINE__);
    std::vector<BYTE> der(kCertRoom, 0);
    uint32_t length = kCertRoom;
    if (uint32_t rv = m_QORUSBKEYHandler->GetCert(3, der.data(), &length)) return Caught(rv, kFn, __LINE__);
    certificate = Base64Text(der.data(), std::min(length, kCertRoom));
    return 0;
}

// Hashes the data, has the handler sign the digest, then collects the raw signature from the
// response buffer. The key must be open, logged in and on its container. The last error code is
// left to the caller, and a format other than 0 or 1 gives an empty result.
uint32_t CQORECCEnroll::P1Sign(const BYTE* data, uint32_t dataLength, BYTE* out, uint32_t* length, uint16_t format) {
    constexpr const char* kFn = "QORIPC::CQORECCEnroll::P1Sign";
    // The line logged is the one inside this lambda for every failure, so the text in what is what
    // tells the steps apart.
    auto fail = [&](const char* what, uint32_t code) {
        if (m_pLog) {
            m_pLog->WriteNumber(what, code, kSource, kFn, __LINE__);
            m_pLog->WriteNumber("抛异常点： ", code, kSource, kFn, __LINE__);
        }
        return code;
    };
    if (!m_QORUSBKEYHandler) return fail("P1Sign::m_QORUSBKEYHandler==NULL", ECCENROLL_NO_HANDLER);
    BYTE digest[kDigestRoom] = {};
    uint32_t digestLength = kDigestRoom;
    if (uint32_t rv = ECCHash(data, dataLength, digest, &digestLength)) return fail("P1Sign::ECCHash", rv);
    if (uint32_t rv = m_QORUSBKEYHandler->Sign(digest, digestLength)) return fail("P1Sign::Sign", rv);
    BYTE raw[kDigestRoom] = {};
    uint32_t rawLength = kDigestRoom;
    if (uint32_t rv = m_QORUSBKEYHandler->GetBuffer(raw, &rawLength)) return fail("P1Sign::GetResponseData", rv);

    std::vector<BYTE> result;
    if (format == 1) {
        // BYTE2Der reads 64 bytes without knowing how many there are, so the length has to be
        // tested before it is called.
        if (rawLength < kSm2SignatureLength || BYTE2Der(raw, result) != 0) result.clear();
    } else if (format == 0) {
        result.assign(raw, raw + std::min(rawLength, kDigestRoom));
    }
    // Asking for the size with a null out still makes a complete signature. SM2 signatures are
    // randomised, so a second call can give another DER length, for instance 71 bytes after 70; a
    // buffer of 72 holds any of them.
    if (length) {
        if (out && *length >= result.size()) std::copy(result.begin(), result.end(), out);
        *length = static_cast<uint32_t>(result.size());
    }
    return 0;
}

// Asks SCHHash for the size with a null buffer, then repeats the call for the bytes. The handler
// is not tested here, so the caller must have done it, as P1Sign does.
uint32_t CQORECCEnroll::ECCHash(const BYTE* data, uint32_t dataLength, BYTE* out, uint32_t* length) {
    uint32_t size = 0;
    if (uint32_t rv = m_QORUSBKEYHandler->SCHHash(data, dataLength, nullptr, &size)) return rv;
    std::vector<BYTE> digest;
    try {
        digest.assign(size, 0);
    } catch (const std::bad_alloc&) {
        if (m_pLog) m_pLog->WriteNumber("new byte[%lu]", size, kSource, "QORIPC::CQORECCEnroll::ECCHash", __LINE__);
        return ECCENROLL_NO_MEMORY;
    }
    if (uint32_t rv = m_QORUSBKEYHandler->SCHHash(data, dataLength, digest.data(), &size)) return rv;
    // Keeps the copy below within the allocated digest if the second call reports a larger size.
    size = std::min<uint32_t>(size, static_cast<uint32_t>(digest.size()));
    if (length) *length = size;
    if (out) std::copy(digest.begin(), digest.begin() + size, out);
    return 0;
}

// Takes exactly 64 bytes, r first and then s. With the top bit set in r but not in s, the body is
// 35 + 34 = 69 bytes, so the result starts 30 45 and is 71 bytes long. A null signature returns 1
// and leaves der unchanged.
uint32_t CQORECCEnroll::BYTE2Der(const BYTE* signature, std::vector<BYTE>& der) {
    if (!signature) return 1;
    std::vector<BYTE> body;
    AppendSignatureInteger(signature, body);
    AppendSignatureInteger(signature + kSm2CoordinateLength, body);
    // At most 2 * 35 bytes: the SEQUENCE's length fits the short form.
    der.assign({0x30, static_cast<BYTE>(body.size())});
    der.insert(der.end(), body.begin(), body.end());
    return 0;
}

}  // namespace QORIPC
