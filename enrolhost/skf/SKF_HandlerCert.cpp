// The SKF handler's certificates on the key (writing, reading, the choice among the keys'
// certificates, the lookup by serial number, container deletion) and the decryption of data whose
// session key is SM2-encrypted to the container's encryption key.
//
// The session key arrives as the DER SM2 ciphertext that OpenSSL and GM/T 0009 write. Its x and y
// are INTEGERs: a value below 2^248 comes with fewer than 32 bytes, one with the top bit set with a
// leading zero (33 bytes); the envelope reader's ReadSm2CipherDer right-aligns both into 32 bytes.
#include "enrolhost/skf/SKF_HandlerImp.h"

#include "enrolhost/CspCall.h"
#include "enrolhost/EnrollUtil.h"
#include "enrolhost/skf/SKFEnvelopeDecoder.h"
#include "enrolhost/skf/SKF_HandlerInternal.h"

#include <cstring>
#include <new>

using namespace skfh;

namespace {

// For log lines only: %X takes an unsigned int, so on a 64-bit build just the low 32 bits of the
// pointer are printed.
unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// ASCII letters only: a serial number is hexadecimal, and GBK trail bytes must stay as they are.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Base64 text (narrow, ASCII) to bytes.
std::vector<uint8_t> FromBase64(const char* text) {
    // A null text and a text the coder rejects both end as an empty vector, so callers can't tell
    // them apart and have to treat empty as unusable input.
    if (!text) return {};
    // Widening char by char is enough because Base64 text is plain ASCII; no code page conversion
    // is involved.
    const std::u16string wide(text, text + strlen(text));
    enrolhost::CBase64Coder coder;
    uint32_t n = 0;
    const uint8_t* bytes = coder.Decode(wide.c_str(), &n);
    // The bytes are copied into the vector, so the result does not depend on the local coder,
    // which is gone after the return.
    return bytes ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
}

}  // namespace

// Turns the 112 packed bytes from ReadSm2CipherDer (x at 0, y at 32, hash at 64, cipher at 96)
// into the driver's ECCCIPHERBLOB. The coordinate fields are 64 bytes wide and big-endian, so a
// 32-byte SM2 value belongs in their second half.
void skfh::SessionKeyBlob(const uint8_t parts[112], uint8_t area[kSessionKeyBlobLength]) {
    // Supplies the 32 leading zeros of each coordinate; without it the upper half would hold stack
    // bytes and the driver would read a different number.
    memset(area, 0, kSessionKeyBlobLength);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(area);
    memcpy(blob->XCoordinate + 32, parts, 32);
    memcpy(blob->YCoordinate + 32, parts + 32, 32);
    memcpy(blob->HASH, parts + 64, 32);
    const uint32_t cipherLen = 16;
    // Length and cipher go in by byte offset: the cipher is the variable tail of the structure, so
    // its 16 bytes are written through the area and not through the declared member. CipherLen
    // sits at 64 + 64 + 32 = 160, the cipher at 164, and 164 + 16 gives the 180 bytes of the blob.
    memcpy(area + offsetof(ECCCIPHERBLOB, CipherLen), &cipherLen, sizeof cipherLen);
    memcpy(area + offsetof(ECCCIPHERBLOB, Cipher), parts + 96, 16);
}

// ---- Certificates in the container ---------------------------------------------------------------------

uint32_t CSKF_HandlerImp::ImportCertFile(const uint8_t* pByteCert, uint32_t shByteLen, uint32_t bIsSignCert) {
    // Tested before the container is opened, so an oversized certificate fails without touching
    // the key. A length of exactly kMaxCertLength is accepted.
    if (shByteLen > kMaxCertLength) {
        SKFH_LOG("CSKF_HandlerImp::ImportCertFile shByteLen=%lu 超过 %lu", static_cast<unsigned long>(shByteLen),
                 static_cast<unsigned long>(kMaxCertLength));
        return Caught(SKFH_BAD_SIZE, "CSKF_HandlerImp::ImportCertFile");
    }
    // A container that is already open is used as it is, whichever one that is; only without one
    // does OpenContainer run. Its error goes back unchanged.
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    const char* which = bIsSignCert ? "true" : "false";
    SKFH_LOG("CSKF_HandlerImp::ImportCertFile(pByteCert=%s, shByteLen=%u,bIsSignCert=%s)",
             FormatBytesForLog(pByteCert, shByteLen).c_str(), static_cast<unsigned>(shByteLen), which);
    // This test follows the open, so a container may be left open although the driver lacks the
    // import function.
    if (!m_pSKF_ImportCertificate) return SKFH_NOT_SUPPORTED;
    uint8_t* cert = const_cast<uint8_t*>(pByteCert);
    // The driver's flag is nonzero for the signing certificate and zero for the encryption
    // certificate; the caller's value is passed on without being reduced to 0 or 1.
    const int32_t flag = static_cast<int32_t>(bIsSignCert);
    uint32_t rv;
    SKFH_CALL(rv, m_pSKF_ImportCertificate,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"bSignFlag", Num(static_cast<uint32_t>(flag))},
                    {u"pbCert", Text(FormatBytesForLog(cert, shByteLen).c_str())}, {u"ulCertLen", Num(shByteLen)}}),
              m_hContainer, flag, cert, shByteLen);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::ImportCertFile SKF_ImportCertificate(m_hContainer=0x%X, bIsSignCert=%s, "
                 "pByteCert=%s, shByteLen=%lu) errorcode : %lu",
                 Hex(m_hContainer), which, FormatBytesForLog(cert, shByteLen).c_str(),
                 static_cast<unsigned long>(shByteLen), static_cast<unsigned long>(rv));
    }
    return rv;
}

// Kind 3 returns the certificate held since SelectCert, kind 2 the container's signing
// certificate, and every other value its encryption certificate. pdwCertLen is the buffer's
// capacity on entry and the certificate's size afterwards.
uint32_t CSKF_HandlerImp::GetCert(uint16_t kind, uint8_t* pbCert, uint32_t* pdwCertLen) {
    if (!pdwCertLen) return SKFH_BAD_SIZE;
    if (kind == 3) {
        // Served from memory: this branch needs neither the driver nor an open container, and it
        // does not look at m_CertList.
        PCCERT_CONTEXT chosen = m_SelectedCert.GetContext();
        if (!chosen) return SKFH_NOT_SUPPORTED;
        const uint32_t need = chosen->cbCertEncoded;
        // The caller's capacity is compared: a buffer smaller than the certificate gets its size.
        const uint32_t room = *pdwCertLen;
        *pdwCertLen = need;
        // A null buffer is a size query and succeeds. For a 900-byte certificate, a null buffer
        // yields 0 and a length of 900, while a 500-byte buffer yields SKFH_BAD_SIZE, also with
        // 900, and nothing is copied.
        if (!pbCert) return 0;
        if (room < need) return SKFH_BAD_SIZE;
        memcpy(pbCert, chosen->pbCertEncoded, need);
        return 0;
    }
    if (!m_pSKF_ExportCertificate) return SKFH_NOT_SUPPORTED;
    if (!m_hContainer) {
        if (uint32_t rv = OpenContainer(0u); rv != 0) return rv;
    }
    const int32_t flag = kind == 2 ? 1 : 0;
    // The capacity is saved first because the driver writes the certificate's size into the same
    // variable.
    const uint32_t room = *pdwCertLen;
    uint32_t rv;
    SKFH_CALL_SIZED(rv, *pdwCertLen, room, m_pSKF_ExportCertificate,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"bSignFlag", Num(static_cast<uint32_t>(flag))},
                    {u"pbCert", Ptr(pbCert)}, {u"pulCertLen", Num(*pdwCertLen)}}),
              m_hContainer, flag, pbCert, pdwCertLen);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::GetCert SKF_ExportCertificate errorcode : %lu; %s", static_cast<unsigned long>(rv),
                 flag ? "signcert" : "enccert");
    }
    return rv;
}

// ---- The chosen certificate and the lookup by serial number ----------------------------------------------

const char* CSKF_HandlerImp::GetCurrentCertName() {
    if (!m_bCertSelected) return nullptr;
    // The list may have been cleared since the choice: then there is no entry to name.
    if (m_nSelEntry < 0 || static_cast<size_t>(m_nSelEntry) >= m_CertList.size()) return nullptr;
    // Points into the list entry's own string, so it is valid only until m_CertList is changed or
    // cleared; a caller that needs the name longer must copy it.
    return m_CertList[static_cast<size_t>(m_nSelEntry)].strKeyName.c_str();
}

// Lists the certificates through GetCerts, then searches m_CertList for the serial number. On a
// match the answer is left in m_Buffer and the container's name in m_strCurrentContainerName.
uint32_t CSKF_HandlerImp::GetContainerNameByCertSN(const char* pszCertSN) {
    uint32_t rv = GetCerts("", "", 1, nullptr, 0);
    if (rv == 0) {
        // Not found is assumed until a match sets rv to 0; the same variable then ends the three
        // nested loops.
        rv = SKFH_SERIAL_NOT_FOUND;
        // Both sides are brought to upper case, so "0a3f" finds a certificate whose serial reads
        // "0A3F".
        const std::string wanted = UpperAscii(pszCertSN ? pszCertSN : "");
        for (SKFCertEntry& entry : m_CertList) {
            for (SKFContainerCerts& certs : entry.Containers) {
                // The signing certificate is tried before the encryption certificate, and the
                // first match in list order wins. Slots without a loaded certificate are skipped.
                for (enrolhost::CCertificate* cert : {&certs.SignCert, &certs.EncCert}) {
                    if (!cert->IsLoaded() || UpperAscii(enrolhost::AnsiText(cert->GetSerialNumberText(0))) != wanted) continue;
                    m_strCurrentContainerName = certs.strContainerName;
                    // Container first, then application: container "C1" in application "App" gives
                    // "C1|*|App". Whoever reads the buffer has to split at that separator.
                    const std::string found = certs.strContainerName + "|*|" + entry.strApplicationName;
                    m_Buffer.Assign(found.data(), static_cast<uint32_t>(found.size()));
                    rv = 0;
                    break;
                }
                // A break leaves one loop only, so each outer level tests rv again; otherwise the
                // search would go on and a later match could replace the first.
                if (rv == 0) break;
            }
            if (rv == 0) break;
        }
    }
    // Runs whether the listing failed, nothing matched or a match was found, so no path leaves by
    // another way than through Close.
    Close();
    return rv ? Caught(rv, "CSKF_HandlerImp::GetContainerNameByCertSN") : 0;
}

// ---- Container deletion ----------------------------------------------------------------------------------

uint32_t CSKF_HandlerImp::DeleteContainer(const char* pszContainerName) {
    // The application must have been opened beforehand; unlike ImportCertFile, nothing is opened
    // here on demand.
    if (!m_hApplication) {
        SKFH_LOG("CSKF_HandlerImp::DeleteContainer m_hApplication == NULL");
        return Caught(SKFH_NO_APP_OPEN, "CSKF_HandlerImp::DeleteContainer");
    }
    if (!m_pSKF_DeleteContainer) return SKFH_NO_APPLICATION;
    const char* name = pszContainerName ? pszContainerName : "";
    uint32_t rv = m_pSKF_DeleteContainer(m_hApplication, name);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::DeleteContainer SKF_DeleteContainer errorcode : %lu;ContainerName = %s",
                 static_cast<unsigned long>(rv), name);
        // After a failed first attempt the call is handed to Repeat, whose result replaces the
        // first error. The lambda captures by reference, so it uses the same application handle
        // and name.
        rv = Repeat(u"m_pSKF_DeleteContainer",
                    Args({{u"hApplication", Ptr(m_hApplication)}, {u"szContainerName", Text(name)}}), __LINE__,
                    [&] { return m_pSKF_DeleteContainer(m_hApplication, name); });
    }
    return rv;
}

// Removing a certificate means deleting its whole container, so the key pairs stored there go with
// it.
uint32_t CSKF_HandlerImp::RemoveCertificate(const char* pszContainerName) { return DeleteContainer(pszContainerName); }

// ---- Decryption under an SM2-encrypted session key ---------------------------------------------------------

uint32_t CSKF_HandlerImp::DecryptData(const char* pszEncKey, uint32_t algId, const char* pszEncData) {
    uint8_t parts[kSm2CipherBytes];
    const std::vector<uint8_t> encKey = FromBase64(pszEncKey);
    // The ciphertext is parsed before the driver's functions are looked at, so a malformed session
    // key is reported as SKFH_BAD_SIZE whatever the driver supports.
    if (ReadSm2CipherDer(encKey.data(), static_cast<uint32_t>(encKey.size()), parts) != 0) {
        SKFH_LOG("CSKF_HandlerImp::DecryptData 会话密钥密文格式错误");
        return Caught(SKFH_BAD_SIZE, "CSKF_HandlerImp::DecryptData");
    }
    const std::vector<uint8_t> data = FromBase64(pszEncData);
    // Tests all functions at once because DecryptWithKey calls the decryption ones without
    // checking them, and because a key must not be imported that could not be closed again.
    if (!m_pSKF_ImportSessionKey || !m_pSKF_CloseHandle || !m_pSKF_DecryptInit || !m_pSKF_Decrypt ||
        !m_pSKF_DecryptUpdate || !m_pSKF_DecryptFinal)
        return SKFH_NOT_SUPPORTED;

    uint8_t blob[kSessionKeyBlobLength];
    SessionKeyBlob(parts, blob);

    void* hKey = nullptr;
    uint32_t rv;
    // The private key that unwraps the session key lies in the container. None is opened here, so
    // m_hContainer must already be set by an earlier call.
    SKFH_CALL(rv, m_pSKF_ImportSessionKey,
              Args({{u"hContainer", Ptr(m_hContainer)}, {u"ulAlgId", Num(algId)},
                    {u"pbWrapedData", Text(FormatBytesForLog(blob, sizeof blob).c_str())},
                    {u"ulWrapedLen", Num(sizeof blob)}, {u"phKey", Ptr(&hKey)}}),
              m_hContainer, algId, blob, sizeof blob, &hKey);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_ImportSessionKey errorcode : %lu;alg=SGD_SM1_ECB;len = %lu",
                 static_cast<unsigned long>(rv), static_cast<unsigned long>(sizeof blob));
        return Caught(rv, "CSKF_HandlerImp::DecryptData");
    }
    // Must start as null: DecryptWithKey refuses an output pointer that is already in use.
    uint8_t* plain = nullptr;
    uint32_t plainLen = 0;
    rv = DecryptWithKey(hKey, data.data(), static_cast<uint32_t>(data.size()), &plain, &plainLen);
    // Closed before rv is examined, so the session key handle is released after success and
    // failure alike. On failure plain is still null and there is nothing to free.
    m_pSKF_CloseHandle(hKey);
    if (rv != 0) return Caught(rv, "CSKF_HandlerImp::DecryptData");

    // The plaintext is text of the system code page, up to its first zero byte.
    const std::string text(reinterpret_cast<const char*>(plain), strnlen(reinterpret_cast<const char*>(plain), plainLen));
    // The text has been copied, so the raw buffer can go now and the later returns need not care
    // for it.
    delete[] plain;
    // MultiByteToWideChar reports an error for a length of 0, hence the separate case for empty
    // text. With an explicit length the count does not include a terminating zero.
    const int chars = text.empty() ? 0
                                   : MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    m_Buffer.Free();
    // Two bytes per UTF-16 unit and two more for the terminating zero: five ASCII letters need 5 *
    // 2 + 2 = 12 bytes, an empty text 2.
    uint8_t* out = m_Buffer.Alloc(static_cast<uint32_t>(chars) * 2 + 2);
    if (!out) return Caught(SKFH_NO_MEMORY, "CSKF_HandlerImp::DecryptData");
    if (chars > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(out), chars);
    return 0;
}

// Decrypts with an imported session key, in one call for short input and step by step for longer
// input. On success *ppOut receives a new[] buffer that the caller must delete[]; on an error no
// buffer is handed over. The key handle remains the caller's to close.
uint32_t CSKF_HandlerImp::DecryptWithKey(void* hKey, const uint8_t* pbEncData, uint32_t dwEncLen, uint8_t** ppOut,
                                         uint32_t* pOutLen) {
    SKFH_LOG("CSKF_HandlerImp::DecryptData(phKey=0x%X,pbEncData=%s,dwEncLen=%lu)", Hex(hKey),
             FormatBytesForLog(pbEncData, dwEncLen).c_str(), static_cast<unsigned long>(dwEncLen));
    // Empty ciphertext counts as a parameter error, and so does a *ppOut that is not null on
    // entry.
    if (!hKey || !pbEncData || dwEncLen == 0 || !ppOut || *ppOut || !pOutLen) {
        SKFH_LOG("CSKF_HandlerImp::DecryptData 参数错误");
        // A buffer passed in by mistake is deleted and the pointer cleared, so *ppOut may only
        // ever hold null or memory from new[].
        if (ppOut && *ppOut) {
            delete[] *ppOut;
            *ppOut = nullptr;
        }
        return SKFH_BAD_DECRYPT_PARAMS;
    }
    uint8_t* data = const_cast<uint8_t*>(pbEncData);
    // Everything but the padding type stays zero, the IV length included, so the driver is given
    // no IV.
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 1;
    uint32_t rv = m_pSKF_DecryptInit(hKey, param);
    if (rv != 0) {
        SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_DecryptInit(phKey=0x%X,EncryptParam=%s) errorcode : %lu", Hex(hKey),
                 FormatBytesForLog(reinterpret_cast<const uint8_t*>(&param), sizeof param).c_str(),
                 static_cast<unsigned long>(rv));
        return rv;
    }
    auto allocate = [&](uint32_t size) -> uint8_t* {
        // At least one byte is allocated, so null means out of memory and nothing else. It also
        // gives the driver a real pointer for an empty result, where null would ask for the size
        // again.
        uint8_t* p = new (std::nothrow) uint8_t[size ? size : 1];
        if (!p) {
            SKFH_LOG("CSKF_HandlerImp::DecryptData new btye[%lu]  error", static_cast<unsigned long>(size));
            return nullptr;
        }
        memset(p, 0, size ? size : 1);
        return p;
    };

    uint8_t* out = nullptr;
    uint32_t total = 0;
    if (dwEncLen <= kDecryptStep) {
        // The first call passes no output buffer and only asks for the size; the second one
        // decrypts into a buffer of that size.
        SKFH_CALL_SIZED(rv, total, 0u, m_pSKF_Decrypt,
                        Args({{u"hKey", Ptr(hKey)}, {u"pbEncryptedData", Text(FormatBytesForLog(data, dwEncLen).c_str())},
                              {u"ulEncryptedLen", Num(dwEncLen)}, {u"pbData", Ptr(nullptr)}, {u"pulDataLen", Num(total)}}),
                        hKey, data, dwEncLen, nullptr, &total);
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_Decrypt(phKey=0x%X,pbEncData=%s,dwEncLen=%lu,NULL,pdwDecLen=%lu) "
                     "errorcode : %lu",
                     Hex(hKey), FormatBytesForLog(data, dwEncLen).c_str(), static_cast<unsigned long>(dwEncLen),
                     static_cast<unsigned long>(total), static_cast<unsigned long>(rv));
            return rv;
        }
        if (!(out = allocate(total))) return SKFH_NO_MEMORY;
        // The second call overwrites total with the size actually produced, which may be smaller
        // once padding is removed, so the allocated size is kept apart for the check below.
        const uint32_t room = total;
        SKFH_CALL_SIZED(rv, total, room, m_pSKF_Decrypt,
                        Args({{u"hKey", Ptr(hKey)}, {u"pbEncryptedData", Text(FormatBytesForLog(data, dwEncLen).c_str())},
                              {u"ulEncryptedLen", Num(dwEncLen)}, {u"pbData", Ptr(out)}, {u"pulDataLen", Num(total)}}),
                        hKey, data, dwEncLen, out, &total);
        if (rv != 0) {
            SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_Decrypt(phKey=0x%X,pbEncData=%s,dwEncLen=%lu,*pbDecData,"
                     "pdwDecLen=%lu) errorcode : %lu",
                     Hex(hKey), FormatBytesForLog(data, dwEncLen).c_str(), static_cast<unsigned long>(dwEncLen),
                     static_cast<unsigned long>(total), static_cast<unsigned long>(rv));
        } else if (total > room) {
            rv = SKFH_BAD_SIZE;  // the driver's size is trusted only within the buffer
        }
    } else {
        // Removing padding never makes the plaintext longer than the ciphertext, so the input
        // length is enough and 15 bytes are headroom. The limit itself is enforced by append.
        const uint32_t room = dwEncLen + 15;
        if (!(out = allocate(room))) return SKFH_NO_MEMORY;
        uint8_t step[kDecryptStep];
        // Each step's output is appended; a driver's size is trusted only within the buffers.
        auto append = [&](uint32_t produced) {
            // Written as room - total because total never exceeds room, so the subtraction can't
            // wrap, whereas total + produced could for a huge size from the driver.
            if (produced > kDecryptStep || produced > room - total) return false;
            memcpy(out + total, step, produced);
            total += produced;
            return true;
        };
        // If the step were 1000, an input of 2500 bytes would give blocks = 2 and rest = 500,
        // hence the lengths 1000, 1000 and 500.
        const uint32_t blocks = dwEncLen / kDecryptStep, rest = dwEncLen % kDecryptStep;
        // The bound is inclusive: the turn with i == blocks handles the remainder. A failed step
        // or append sets rv and ends the loop.
        for (uint32_t i = 0; rv == 0 && i <= blocks; ++i) {
            const uint32_t length = i < blocks ? kDecryptStep : rest;
            // An input that is an exact multiple of the step has no remainder, so the extra turn
            // ends before an empty update reaches the driver.
            if (length == 0) break;
            uint8_t* in = data + static_cast<size_t>(i) * kDecryptStep;
            uint32_t produced = 0;
            SKFH_CALL_SIZED(rv, produced, kDecryptStep, m_pSKF_DecryptUpdate,
                            Args({{u"hKey", Ptr(hKey)}, {u"pbEncryptedData", Text(FormatBytesForLog(in, length).c_str())},
                                  {u"ulEncryptedLen", Num(length)}, {u"pbData", Ptr(step)},
                                  {u"pulDataLen", Num(produced)}}),
                            hKey, in, length, step, &produced);
            if (rv != 0) {
                if (i < blocks)
                    SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_DecryptUpdate errorcode : %lu;pos = %lu",
                             static_cast<unsigned long>(rv), static_cast<unsigned long>(i));
                else
                    SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_DecryptUpdate errorcode : %lu;pos = %lu,len= %lu",
                             static_cast<unsigned long>(rv), static_cast<unsigned long>(i),
                             static_cast<unsigned long>(length));
            } else if (!append(produced)) {
                rv = SKFH_BAD_SIZE;
            }
        }
        // Final comes only after all updates have succeeded. With padding on, an update may hold
        // back the last block, and this call delivers what remains of it, so its output is
        // appended as well.
        if (rv == 0) {
            uint32_t produced = 0;
            SKFH_CALL_SIZED(rv, produced, kDecryptStep, m_pSKF_DecryptFinal,
                            Args({{u"hKey", Ptr(hKey)}, {u"pbDecryptedData", Ptr(step)},
                                  {u"pulDecryptedDataLen", Num(produced)}}),
                            hKey, step, &produced);
            if (rv != 0)
                SKFH_LOG("CSKF_HandlerImp::DecryptData SKF_DecryptFinal errorcode : %lu", static_cast<unsigned long>(rv));
            else if (!append(produced))
                rv = SKFH_BAD_SIZE;
        }
    }
    // Common exit of both branches: a failure after the allocation frees the buffer here, and
    // *ppOut stays null.
    if (rv != 0) {
        delete[] out;
        return rv;
    }
    *ppOut = out;
    *pOutLen = total;
    return 0;
}

// ---- The choice among the keys' certificates ---------------------------------------------------------------

CSKF_HandlerImp::CertChooser CSKF_HandlerImp::s_pfnChooseCert = skfh::RunSelectCertDialog;

// Lets the user choose from m_CertList as it stands; the list is not refilled here, so it has to
// be loaded first. The first two parameters are ignored.
uint32_t CSKF_HandlerImp::SelectCert(uint32_t, uint32_t, const char* pszRootDN, uint16_t kind) {
    // Cleared before the dialog, so after a cancelled choice GetCurrentCertName returns null and
    // not the previous name.
    m_bCertSelected = 0;
    std::u16string rootDN;
    if (pszRootDN && *pszRootDN) {
        rootDN = enrolhost::WideText(pszRootDN);
        enrolhost::ReplaceSeparator(u",", u", ", rootDN);
    }
    int32_t sel[3] = {0, 0, 0};
    enrolhost::CCertificate chosen;
    // A chooser that is not set is treated like a cancelled dialog.
    if (!s_pfnChooseCert || s_pfnChooseCert(rootDN, kind, m_CertList, sel, chosen) != IDOK)
        return Caught(SKFH_CHOICE_CANCELLED, "CSKF_HandlerImp::SelectCert");
    // These are positions, not copies: they fit only the list that was shown, which is why
    // GetCurrentCertName checks the entry index again.
    m_nSelEntry = sel[0];
    m_nSelContainer = sel[1];
    m_nSelCert = sel[2];
    // Without a certificate from the chooser the earlier one is dropped, so GetCert with kind 3
    // reports SKFH_NOT_SUPPORTED and does not return a stale choice.
    if (chosen.GetContext())
        m_SelectedCert.Attach(chosen.GetContext());
    else
        m_SelectedCert.Free();
    m_bCertSelected = 1;
    return 0;
}
