/*
 * Administers PKCS #11 tokens through a module loaded at run time: it lists slots, reads token
 * serials, changes and unlocks PINs, and finds the token that holds a given certificate. Load must
 * succeed with type 1 first, as it fills the function list the operations call through; without it
 * they return 1. Each public operation initialises and finalises the module itself, so no session
 * or login outlasts a call. Callers name a slot by its position in the module's slot list, which
 * is read anew each time and translated to the module's own ID.
 */
#include "enrolhost/UsbKeyAdmin.h"

#include "enrolhost/Certificate.h"
#include "enrolhost/CspCall.h"
#include "enrolhost/SystemLibrary.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// PKCS #11 demands CKF_SERIAL_SESSION on every open; setting a PIN also needs a read-write
// session.
constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// The field has a fixed width, padded with blanks and without a terminator, so it is copied by
// this length and the padding comes along.
constexpr size_t kSerialField = sizeof(CK_TOKEN_INFO::serialNumber);

// Appends one message, formatted as the fixed texts are (at most 499 bytes).
void Append(std::string& log, const char* format, ...) {
    char line[500];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log += line;
}

}  // namespace

CUSBKeyAdmin::~CUSBKeyAdmin() {
    if (m_hLib) FreeLibrary(m_hLib);
}

uint32_t CUSBKeyAdmin::Load(const std::u16string& fileName, uint32_t type) {
    m_nType = type;
    // Other types load nothing and report success; a module loaded earlier stays in place.
    if (type != 1) return 0;
    // The old module goes before the new one is looked up, so a failed load leaves none and the
    // operations return 1.
    if (m_hLib) FreeLibrary(m_hLib);
    m_hLib = nullptr;
    m_P11FunList = nullptr;

    const std::string path = enrolhost::SystemLibraryPath(enrolhost::AnsiText(fileName));
    if (path.empty()) return ERROR_MOD_NOT_FOUND;
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) return GetLastError();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(lib, "C_GetFunctionList"));
    if (!get) {
        // Saved first, because FreeLibrary may change the last error.
        uint32_t err = GetLastError();
        FreeLibrary(lib);
        return err;
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = get(&list);
    if (rv != CKR_OK || !list) {
        FreeLibrary(lib);
        // Success without a list becomes an error, so for type 1 a result of 0 means the function
        // list is usable. Other results are Windows codes or PKCS #11 codes, depending on the step
        // that failed.
        return rv != CKR_OK ? static_cast<uint32_t>(rv) : static_cast<uint32_t>(CKR_GENERAL_ERROR);
    }
    m_hLib = lib;
    m_P11FunList = list;
    return 0;
}

// Runs work between C_Initialize and C_Finalize and returns its code, or that of C_Initialize, in
// which case work is skipped. The result of C_Finalize is dropped so that it cannot hide the
// earlier one. Sessions opened in work must be closed by the time it returns.
template <class Work>
uint32_t CUSBKeyAdmin::Framed(Work work) {
    if (!m_P11FunList) return 1;
    CK_RV rv = m_P11FunList->C_Initialize(nullptr);
    if (rv == CKR_OK) rv = work();
    m_P11FunList->C_Finalize(nullptr);
    return static_cast<uint32_t>(rv);
}

uint32_t CUSBKeyAdmin::GetP11DevCount(uint32_t& count) {
    return Framed([&]() -> CK_RV {
        CK_ULONG n = 0;
        // CK_FALSE includes slots without a token, and the null list asks for the number alone.
        CK_RV rv = m_P11FunList->C_GetSlotList(CK_FALSE, nullptr, &n);
        if (rv == CKR_OK) count = static_cast<uint32_t>(n);
        return rv;
    });
}

CK_RV CUSBKeyAdmin::SlotList(std::vector<CK_SLOT_ID>& slots) {
    CK_ULONG n = 0;
    CK_RV rv = m_P11FunList->C_GetSlotList(CK_FALSE, nullptr, &n);
    if (rv != CKR_OK) return rv;
    // The extra element keeps data() from being null when there are no slots; a null list would
    // make the second call another count query. That call sets n to the number written, and the
    // resize cuts the list to it.
    slots.assign(n + 1, 0);
    if ((rv = m_P11FunList->C_GetSlotList(CK_FALSE, slots.data(), &n)) != CKR_OK) return rv;
    slots.resize(n);
    return CKR_OK;
}

// Needs an initialised module. With the IDs 5 and 9 listed, position 1 gives 9 and position 2
// gives CKR_SLOT_ID_INVALID. A position stays meaningful as long as the module lists its slots in
// the same order.
CK_RV CUSBKeyAdmin::SlotAt(uint16_t position, CK_SLOT_ID& slot) {
    std::vector<CK_SLOT_ID> slots;
    const CK_RV rv = SlotList(slots);
    if (rv != CKR_OK) return rv;
    if (position >= slots.size()) return CKR_SLOT_ID_INVALID;
    slot = slots[position];
    return CKR_OK;
}

// Two slots with a readable token in the first alone give "2(0:1,1:0)", no slots give "0()". A
// token that cannot be read shows as 0 and does not fail the call; info is untouched when the slot
// list fails.
uint32_t CUSBKeyAdmin::GetDevInfo(std::string& info) {
    return Framed([&]() -> CK_RV {
        std::vector<CK_SLOT_ID> slots;
        const CK_RV rv = SlotList(slots);
        if (rv != CKR_OK) return rv;
        // Slots are named by their positions, the numbers the other operations take.
        std::string text = std::to_string(slots.size()) + "(";
        for (size_t i = 0; i < slots.size(); ++i) {
            CK_TOKEN_INFO token{};
            if (i) text += ",";
            text += std::to_string(i);
            text += m_P11FunList->C_GetTokenInfo(slots[i], &token) == CKR_OK ? ":1" : ":0";
        }
        info = text + ")";
        return CKR_OK;
    });
}

uint32_t CUSBKeyAdmin::GetTokenSerial(uint16_t position, std::string& serial) {
    return Framed([&]() -> CK_RV {
        CK_SLOT_ID slot = 0;
        CK_SLOT_INFO slotInfo{};
        CK_TOKEN_INFO token{};
        CK_RV rv = SlotAt(position, slot);
        if (rv == CKR_OK) rv = m_P11FunList->C_GetSlotInfo(slot, &slotInfo);
        if (rv == CKR_OK) rv = m_P11FunList->C_GetTokenInfo(slot, &token);
        // Added behind whatever serial already holds.
        if (rv == CKR_OK) serial.append(reinterpret_cast<const char*>(token.serialNumber), kSerialField);
        return rv;
    });
}

namespace {

// A read-write session that is logged out and closed when it ends.
struct Session {
    CK_FUNCTION_LIST_PTR f;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // Set when C_OpenSession succeeded, so that the destructor leaves a handle that was not opened
    // alone.
    bool open = false;
    // Runs as the work passed to Framed returns, hence before C_Finalize. The result of C_Logout
    // is ignored, since the login may have failed.
    ~Session() {
        if (!open) return;
        f->C_Logout(h);
        f->C_CloseSession(h);
    }
    CK_RV Open(CK_SLOT_ID slot) {
        CK_RV rv = f->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &h);
        open = rv == CKR_OK;
        return rv;
    }
};

// The PKCS #11 functions take non-const pointers, hence the cast. The length goes separately from
// size(), and the pointer holds as long as the string lives unchanged.
CK_UTF8CHAR_PTR Pin(const std::string& pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
}

}  // namespace

uint32_t CUSBKeyAdmin::SetPIN(uint16_t position, const std::string& oldPin, const std::string& newPin,
                              uint16_t userType) {
    return Framed([&]() -> CK_RV {
        Session s{m_P11FunList};
        CK_SLOT_ID slot = 0;
        CK_RV rv = SlotAt(position, slot);
        if (rv == CKR_OK) rv = s.Open(slot);
        // User type 1 logs in as the normal user, other values as the security officer; C_SetPIN
        // then changes the PIN of whoever is logged in.
        if (rv == CKR_OK) rv = m_P11FunList->C_Login(s.h, userType == 1 ? CKU_USER : CKU_SO, Pin(oldPin), oldPin.size());
        if (rv == CKR_OK) rv = m_P11FunList->C_SetPIN(s.h, Pin(oldPin), oldPin.size(), Pin(newPin), newPin.size());
        return rv;
    });
}

uint32_t CUSBKeyAdmin::UnlockPIN(uint16_t position, const std::string& soPin, const std::string& newUserPin) {
    return Framed([&]() -> CK_RV {
        Session s{m_P11FunList};
        CK_SLOT_ID slot = 0;
        CK_RV rv = SlotAt(position, slot);
        if (rv == CKR_OK) rv = s.Open(slot);
        if (rv == CKR_OK) rv = m_P11FunList->C_Login(s.h, CKU_SO, Pin(soPin), soPin.size());
        // C_InitPIN sets the normal user's PIN without the old one, which the module allows just
        // in a security officer session.
        if (rv == CKR_OK) rv = m_P11FunList->C_InitPIN(s.h, Pin(newUserPin), newUserPin.size());
        return rv;
    });
}

// Does its own framing instead of using Framed, so that a failing step can be written to log. The
// serial must equal the certificate's text exactly, letter case included. When no certificate
// matches, keySerial keeps its old value and the result can still be CKR_OK, so the result alone
// does not tell a hit from a miss.
uint32_t CUSBKeyAdmin::FindCertBySN(const std::string& serial, std::string& log, std::string& keySerial) {
    log.clear();
    if (!m_P11FunList) {
        log = "m_P11FunList == NULL";
        return 1;
    }
    CK_FUNCTION_LIST_PTR f = m_P11FunList;
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        Append(log, "C_Initialize 失败 errcode=%lu", rv);
        f->C_Finalize(nullptr);
        return static_cast<uint32_t>(rv);
    }
    std::vector<CK_SLOT_ID> slots;
    rv = SlotList(slots);
    const CK_ULONG count = slots.size();
    if (rv != CKR_OK) {
        Append(log, "C_GetSlotList 失败 errcode=%lu", rv);
        f->C_Finalize(nullptr);
        return static_cast<uint32_t>(rv);
    }
    Append(log, "找到 %lu 个key\n", count);

    bool done = false;
    // The log names a slot by its position, the number the other operations take, never by the
    // module's own ID.
    for (CK_ULONG i = 0; i < count && !done; ++i) {
        const CK_SLOT_ID slot = slots[i];
        rv = CKR_OK;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        // A slot that cannot be opened is passed over. Its code is returned if it was the last
        // slot; otherwise the next one overwrites rv.
        if ((rv = f->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &session)) != CKR_OK) {
            Append(log, "C_OpenSession(%lu) 失败 errcode=%lu", i, rv);
            continue;
        }
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &onToken, sizeof onToken}};
        // One C_FindObjects call fills this, so at most 20 certificates of a token are compared.
        CK_OBJECT_HANDLE objects[20] = {};
        CK_ULONG found = 0;
        if ((rv = f->C_FindObjectsInit(session, tmpl, 2)) != CKR_OK) {
            Append(log, "C_FindObjectsInit 失败 errcode=%lu", rv);
            done = true;
        } else if ((rv = f->C_FindObjects(session, objects, 20, &found)) != CKR_OK) {
            Append(log, "C_FindObjects 失败 errcode=%lu", rv);
            done = true;
        } else if ((rv = f->C_FindObjectsFinal(session)) != CKR_OK) {
            Append(log, "C_FindObjectsFinal 失败 errcode=%lu", rv);
            done = true;
        } else if (found == 0) {
            // This key holds no certificate; the next one may.
            Append(log, "没有找到证书");
        } else {
            Append(log, "当前第%lu把key找到%lu个证书\n", i, found);
            for (CK_ULONG o = 0; o < found && !done; ++o) {
                CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
                std::vector<BYTE> der;
                if ((rv = f->C_GetAttributeValue(session, objects[o], &value, 1)) == CKR_OK) {
                    // The first call gave the length; the extra byte keeps the pointer non-null
                    // even for length 0, so the second call reads the value. A 900-byte
                    // certificate gets 901 bytes here and is cut back to 900 below.
                    der.assign(value.ulValueLen + 1, 0);
                    value.pValue = der.data();
                    rv = f->C_GetAttributeValue(session, objects[o], &value, 1);
                }
                if (rv != CKR_OK) {
                    Append(log, "C_GetAttributeValue 失败 errcode=%lu", rv);
                    done = true;
                    break;
                }
                der.resize(value.ulValueLen);
                enrolhost::CCertificate cert;
                cert.LoadFromBlob(der.data(), static_cast<uint32_t>(der.size()), nullptr);
                const std::string certSerial = enrolhost::AnsiText(cert.GetSerialNumberText(0));
                if (certSerial != serial) {
                    Append(log, "查找证书sn：%s ， 当前key的证书SN:%s \n", serial.c_str(), certSerial.c_str());
                    continue;
                }
                Append(log, "查找证书sn：%s 被找到 \n", serial.c_str());
                CK_TOKEN_INFO token{};
                // A match ends the search even if this call fails; its code is then returned and
                // keySerial stays as it was.
                if ((rv = f->C_GetTokenInfo(slot, &token)) != CKR_OK) {
                    Append(log, "C_GetTokenInfo 失败 errcode=%lu", rv);
                } else {
                    keySerial.assign(reinterpret_cast<const char*>(token.serialNumber), kSerialField);
                    Append(log, "查找证书sn：%s 被找到 KeySN:%s \n", serial.c_str(), keySerial.c_str());
                }
                done = true;
            }
        }
        // Reached from all paths on which the session was opened: the break above leaves just the
        // certificate loop, and the continue after a failed open has nothing to close.
        f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
    return static_cast<uint32_t>(rv);
}
