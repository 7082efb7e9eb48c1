// enrolhost's type library enrolhostLib 1.0: the identities of the three classes and their dual
// interfaces, each given as a list of its vtable members in vtable order. An entry is
//   M(dispid, name, (parameters, the [out,retval] one last), {"name of parameter 1"}, ...)
// and the same list makes the interface, the classes' declarations and the type table
// (EnrollTypeLib.cpp), so the DISPIDs, names and types that scripts see cannot drift from the
// C++ members. Types: USHORT is UI2, SHORT is I2, ULONG is UI4, LONG is I4.
#pragma once

#include <objbase.h>
#include <oaidl.h>

// {F10CFB22-943E-4030-8F43-E6F4B9840E32}
inline constexpr GUID LIBID_enrolhostLib = {0xF10CFB22, 0x943E, 0x4030, {0x8F, 0x43, 0xE6, 0xF4, 0xB9, 0x84, 0x0E, 0x32}};
// This identity is narrow text in braces, the form a GUID takes as a registry key or value, while
// the class and interface identities below are binary GUID structures. It cannot be passed where a
// GUID is wanted, and a wide-character API such as CLSIDFromString needs it widened first. Being a
// string, it gets no check from the compiler: a lost brace or digit would still build and would
// simply name a different key.
inline constexpr const char* kEnrolhostAppId = "{2AF44C9E-039F-4CEA-B509-2319FF7F2FF7}";

// CLSID and IID are both typedefs of GUID, so the compiler accepts one in place of the other, and
// a mix-up shows only as a failed activation or QueryInterface. To match a constant with its text
// form, print the first three fields as they stand, then the first two bytes of the array, then
// the other six: this one reads {5E82C3F3-8E20-467B-9374-119C25D9227F}. Clients hold the value in
// their own pages and binaries, so it has to stay fixed for as long as they are to work.
inline constexpr CLSID CLSID_MR_Enroll = {0x5E82C3F3, 0x8E20, 0x467B, {0x93, 0x74, 0x11, 0x9C, 0x25, 0xD9, 0x22, 0x7F}};
// CQOREnroll passes this constant to its ScriptableObject base as a template argument next to
// IMR_Enroll, so the two must be changed as a pair: the type decides which vtable callers get, the
// IID decides who asks for it. By COM's rules a published IID stands for one fixed vtable.
// Reordering, removing or retyping an entry of the IMR_Enroll list therefore calls for a new IID,
// because a client built against the old layout would otherwise call the wrong slot or pass the
// wrong arguments.
inline constexpr IID IID_IMR_Enroll = {0x5EFCB047, 0xFBC9, 0x44AA, {0x98, 0xDD, 0x0A, 0x64, 0x4A, 0x31, 0x7D, 0x97}};
// This value matters to clients that create the class through COM. The CQOREnrollNew inside
// CQOREnroll is an ordinary C++ member, built together with its owner and without a lookup by
// CLSID, so creating an MR_Enroll does not depend on this class being registered, and redirecting
// this CLSID in the registry would not change what MR_Enroll forwards to.
inline constexpr CLSID CLSID_MR_EnrollNew = {0x0F992251, 0x5945, 0x4248, {0x8A, 0x4C, 0x99, 0xF8, 0x96, 0x44, 0x34, 0xD0}};
// IMR_EnrollNew and IMR_Enroll share many method names but neither DISPIDs nor signatures, so a
// pointer or a cached DISPID for one must not be used on the other. MRCreatePKCS10, for example,
// is DISPID 0x5 with USHORT key parameters here, and 0xd with SHORT ones in IMR_Enroll, where 0x5
// is MRGetSignedData. Callers have to ask for the interface by its own IID and look up names again
// for each class.
inline constexpr IID IID_IMR_EnrollNew = {0xDFB0CEFB, 0x6A44, 0x4313, {0x83, 0x0A, 0x14, 0x0F, 0xD8, 0x6F, 0x12, 0xE8}};
// Scripts for the other two classes cannot be moved to this one by swapping the CLSID, even where
// a method name matches. MRCreatePKCS10 takes four inputs in all three interfaces, so the argument
// count does not reveal the difference: here they are subject, double-certificate flag, key length
// and key spec, while the others start with a CSP name and have the subject second. No method in
// this class's list takes a CSP name; MRSetUSBKeyType takes an application, a key type and a key
// name instead.
inline constexpr CLSID CLSID_MR_ECCEnroll = {0x44D73280, 0xDA0F, 0x4078, {0x8F, 0x8B, 0xB0, 0xD0, 0xC5, 0x7A, 0x4A, 0x5B}};
// Early-bound clients ask for this IID and call through the vtable, so they depend on the order of
// the list. Script engines ask for IDispatch and reach the same methods by name and DISPID, so
// they depend on the names and numbers. A change to the list has to be weighed against both kinds
// of caller, since an edit that one of them never notices can break the other.
inline constexpr IID IID_IMR_ECCEnroll = {0xCB02E26E, 0x7D8E, 0x4A91, {0xB5, 0xC9, 0xB7, 0xC1, 0x78, 0x64, 0x88, 0x5D}};

// A pure virtual member of an interface, and the overriding declaration in a class.
#define ENROLHOST_PURE(id, name, params, ...) virtual HRESULT STDMETHODCALLTYPE name params = 0;
// Only the name and the parameter list are used here; the DISPID and the parameter names are
// dropped, as they matter to the type table alone. The parentheses around the parameters belong to
// the entry, which keeps their commas inside one macro argument. Thus M(0x7, MRInstallSignCert,
// (BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal), ...) becomes HRESULT STDMETHODCALLTYPE
// MRInstallSignCert (BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal) override; with its own
// semicolon, so the list is used without one. The override keyword turns any mismatch with the
// interface into a compile error, and each new entry obliges the class to define a body.
#define ENROLHOST_OVERRIDE(id, name, params, ...) HRESULT STDMETHODCALLTYPE name params override;

// IMR_ECCEnroll: 40 methods.
#define ENROLHOST_IMR_ECCENROLL(M)                                                                              \
    M(0x1, MREnumUSBKeyName, (BSTR bstrUSBKeyType, USHORT usIndex, BSTR * pVal), {"bstrUSBKeyType"}, {"usIndex"}) \
    M(0x2, MRSetUSBKeyType, (BSTR bstrApplicationName, BSTR bstrUSBKeyType, BSTR bstrKeyName, ULONG * pVal),      \
      {"bstrApplicationName"}, {"bstrUSBKeyType"}, {"bstrKeyName"})                                             \
    M(0x3, MRCreatePKCS10,                                                                                      \
      (BSTR bstrCertSubject, USHORT usIsDoubleCert, USHORT usKeyLength, USHORT usKeySpec, BSTR * pVal),          \
      {"bstrCertSubject"}, {"usIsDoubleCert"}, {"usKeyLength"}, {"usKeySpec"})                                  \
    M(0x4, MRGetErrorCode, (ULONG * pVal))                                                                      \
    M(0x5, MRGetErrorMsg, (BSTR * pVal))                                                                        \
    M(0x6, MRInstallEncCert,                                                                                    \
      (BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType, BSTR bstrEncryptedPrivateKey, BSTR bstrP7B,       \
       USHORT usKeySpec, ULONG * pVal),                                                                         \
      {"bstrEncryptedSessionKey"}, {"bstrSessionKeyType"}, {"bstrEncryptedPrivateKey"}, {"bstrP7B"}, {"usKeySpec"}) \
    M(0x7, MRInstallSignCert, (BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal), {"bstrP7B"}, {"usKeySpec"})         \
    M(0x8, MRGetSignedData, (BSTR bstrRadomData, BSTR * pVal), {"bstrRadomData"})                                \
    M(0x9, MRGetVersion, (BSTR * pVal))                                                                         \
    M(0xa, MRCreateUSBKEYApplication,                                                                           \
      (USHORT usIsCreateFlag, BSTR bstrApplicationName, BSTR bstrAdminPIN, ULONG ulAdminPinRetryCount,          \
       BSTR bstrUserPin, ULONG ulUserPinRetryCount, ULONG * pVal),                                              \
      {"usIsCreateFlag"}, {"bstrApplicationName"}, {"bstrAdminPIN"}, {"ulAdminPinRetryCount"}, {"bstrUserPin"}, \
      {"ulUserPinRetryCount"})                                                                                  \
    M(0xb, MRGetSignedCert, (BSTR * pVal))                                                                      \
    M(0xc, MRFormatUSBKey, (ULONG * pVal))                                                                      \
    M(0xd, MRDeleteCertificate, (BSTR bstrCertSN, USHORT usDel, ULONG * pVal), {"bstrCertSN"}, {"usDel"})          \
    M(0xe, MRFindPKCS10, (BSTR bstrCertSubject, BSTR bstrCertSN, BSTR * pVal), {"bstrCertSubject"}, {"bstrCertSN"}) \
    M(0xf, MRGetUSBKeyName, (BSTR * pVal))                                                                      \
    M(0x10, MRSetRootCertDN, (BSTR bstrCertRootDN, ULONG * pVal), {"bstrCertRootDN"})                            \
    M(0x11, MRSetCertTime, (BSTR bstrStartTime, BSTR bstrEndTime, ULONG * pVal), {"bstrStartTime"}, {"bstrEndTime"}) \
    M(0x12, MRGetAppName, (BSTR * pVal))                                                                        \
    M(0x13, MRSetContainerName, (BSTR bName, SHORT * pVal), {"bName"})                                           \
    M(0x14, MRGetCSPCount, (SHORT * pVal))                                                                      \
    M(0x15, MRGetCSPNameex, (SHORT uIndex, BSTR * pVal), {"uIndex"})                                             \
    M(0x16, MRGetKeyLen, (SHORT uIndex, BSTR * pVal), {"uIndex"})                                                \
    M(0x17, MRSetCspType, (SHORT uType), {"uType"})                                                              \
    M(0x18, MRDecryptData, (BSTR bstrCertSN, BSTR bstrEncKey, BSTR bstrEncData, BSTR * pVal), {"bstrCertSN"},     \
      {"bstrEncKey"}, {"bstrEncData"})                                                                          \
    M(0x19, MRExportCert, (SHORT uType, BSTR * pVal), {"uType"})                                                 \
    M(0x1a, MRCheckKey, (BSTR bstrSoPin, BSTR bstrAppName, ULONG ulFreeSize, ULONG * pVal), {"bstrSoPin"},        \
      {"bstrAppName"}, {"ulFreeSize"})                                                                          \
    M(0x1b, MRDecryptDataEx, (BSTR bstrCertSN, BSTR bstrEncKey, LONG Alg, BSTR bstrEncData, BSTR * pVal),         \
      {"bstrCertSN"}, {"bstrEncKey"}, {"Alg"}, {"bstrEncData"})                                                 \
    M(0x1c, MRAddUSBKeyType, (BSTR KeyType, BSTR DevName, BSTR SKFDllName, BSTR KeyDllName, BSTR UserID),        \
      {"KeyType"}, {"DevName"}, {"SKFDllName"}, {"KeyDllName"}, {"UserID"})                                     \
    M(0x1d, MRInstallEncCertStand,                                                                              \
      (BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType, BSTR bstrEncryptedPrivateKey, BSTR bstrP7B,       \
       USHORT usKeySpec, ULONG * pVal),                                                                         \
      {"bstrEncryptedSessionKey"}, {"bstrSessionKeyType"}, {"bstrEncryptedPrivateKey"}, {"bstrP7B"}, {"usKeySpec"}) \
    M(0x1e, MRInstallEncCertStandEx, (BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal), \
      {"bstrEncryptedPrivateKey"}, {"bstrP7B"}, {"usKeySpec"})                                                  \
    M(0x1f, MRGetLogMsg, (BSTR * pVal))                                                                         \
    M(0x20, MRClearLogMsg, ())                                                                                  \
    M(0x21, MRClearUSBKeyType, ())                                                                              \
    M(0x22, MRSetPin, (BSTR bstrPin, ULONG * pVal), {"bstrPin"})                                                 \
    M(0x23, MRExportCertAll, (SHORT uType, BSTR * pVal), {"uType"})                                              \
    M(0x24, MRGetPin, (BSTR * pVal))                                                                            \
    M(0x25, MRGetKeySN, (BSTR KeyP11FileName, BSTR certSN, BSTR * pVal), {"KeyP11FileName"}, {"certSN"})          \
    M(0x26, MRDelContainer, (BSTR containerName, ULONG * pVal), {"containerName"})                               \
    M(0x27, MRShowPWDlg, (BSTR Title, BSTR * pVal), {"Title"})                                                   \
    M(0x2c, MRFormatUSBKeyEx, (LONG * pVal))

// IMR_EnrollNew: 49 methods.
#define ENROLHOST_IMR_ENROLLNEW(M)                                                                              \
    M(0x1, MRCreateDoulbePKCS10,                                                                                \
      (BSTR bstrCSPName, BSTR bstrCertSubject, USHORT usKeyLength, USHORT usPrikeyCount, BSTR * pVal),           \
      {"bstrCSPName"}, {"bstrCertSubject"}, {"usKeyLength"}, {"usPrikeyCount"})                                 \
    M(0x2, MRCreateEncPfx,                                                                                      \
      (USHORT usKeyLength, BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType, BSTR bstrEncryptedPrivateKey,  \
       BSTR bstrP7B, BSTR bstrPassWord, USHORT usKeySpec, BSTR * pVal),                                         \
      {"usKeyLength"}, {"bstrEncryptedSessionKey"}, {"bstrSessionKeyType"}, {"bstrEncryptedPrivateKey"},         \
      {"bstrP7B"}, {"bstrPassWord"}, {"usKeySpec"})                                                             \
    M(0x3, MRCreateP10FromCert, (BSTR bstrOldCert, BSTR bstrCertSubject, BSTR * pVal), {"bstrOldCert"},           \
      {"bstrCertSubject"})                                                                                      \
    M(0x4, MRCreateP10FromSignCert,                                                                             \
      (BSTR bstrOldCert, BSTR bstrNewCertSubject, USHORT usKeyLength, USHORT usKeySpec, BSTR * pVal),            \
      {"bstrOldCert"}, {"bstrNewCertSubject"}, {"usKeyLength"}, {"usKeySpec"})                                  \
    M(0x5, MRCreatePKCS10, (BSTR bstrCSPName, BSTR bstrCertSubject, USHORT usKeyLength, USHORT usKeySpec, BSTR * pVal), \
      {"bstrCSPName"}, {"bstrCertSubject"}, {"usKeyLength"}, {"usKeySpec"})                                     \
    M(0x6, MRCreateSignPfx, (BSTR bstrP7B, BSTR bstrPassWord, USHORT usKeySpec, BSTR * pVal), {"bstrP7B"},        \
      {"bstrPassWord"}, {"usKeySpec"})                                                                          \
    M(0x7, MRCreateTempPKCS10, (BSTR * pVal))                                                                   \
    M(0x8, MRDecryptKey, (BSTR bstrCSPName, BSTR bstrKeyContainerName, BSTR bstrKey, BSTR * pVal), {"bstrCSPName"}, \
      {"bstrKeyContainerName"}, {"bstrKey"})                                                                    \
    M(0x9, MRDeleteCertificate, (BSTR bstrCertSN, USHORT usDel, ULONG * pVal), {"bstrCertSN"}, {"usDel"})          \
    M(0xa, MRDeleteKeyContainerName, (BSTR bstrCSPName, BSTR bstrKeyContainerName, ULONG * pVal), {"bstrCSPName"}, \
      {"bstrKeyContainerName"})                                                                                 \
    M(0xb, MRFindPKCS10, (BSTR bstrCertSubject, BSTR bstrCertSN, BSTR * pVal), {"bstrCertSubject"}, {"bstrCertSN"}) \
    M(0xc, MRGetContainerName, (BSTR * pVal))                                                                   \
    M(0xd, MRGetCSPName, (BSTR * pVal))                                                                         \
    M(0xe, MRGetErrorCode, (ULONG * pVal))                                                                      \
    M(0xf, MRGetSignedData, (BSTR bstrRadomData, BSTR * pVal), {"bstrRadomData"})                                \
    M(0x10, MRGetVersion, (BSTR * pVal))                                                                        \
    M(0x11, MRGetTempPublickey, (BSTR * pVal))                                                                  \
    M(0x12, MRInstallDoubleCert,                                                                                \
      (BSTR bstrCSPName, USHORT usKeyLength, BSTR bstrSessionKeyType, BSTR bstrEncryptSessionKey1,              \
       BSTR bstrEncryptPriKey1, BSTR bstrP7B1, BSTR bstrEncryptSessionKey2, BSTR bstrEncryptPriKey2, BSTR bstrP7B2, \
       USHORT usOneContainer, ULONG * pVal),                                                                    \
      {"bstrCSPName"}, {"usKeyLength"}, {"bstrSessionKeyType"}, {"bstrEncryptSessionKey1"}, {"bstrEncryptPriKey1"}, \
      {"bstrP7B1"}, {"bstrEncryptSessionKey2"}, {"bstrEncryptPriKey2"}, {"bstrP7B2"}, {"usOneContainer"})       \
    M(0x13, MRInstallDoubleCertRA,                                                                              \
      (BSTR bstrCSPName, BSTR bstrKeyContainerName, USHORT usKeyLength, BSTR bstrSignCertP7B,                   \
       BSTR bstrEncryptPriKey, BSTR bstrEncryptCertP7B, USHORT usContainerCount, ULONG * pVal),                 \
      {"bstrCSPName"}, {"bstrKeyContainerName"}, {"usKeyLength"}, {"bstrSignCertP7B"}, {"bstrEncryptPriKey"},     \
      {"bstrEncryptCertP7B"}, {"usContainerCount"})                                                             \
    M(0x14, MRInstallEncCert,                                                                                   \
      (BSTR bstrCSPName, USHORT usKeyLength, BSTR bstrEncryptedSessionKey, BSTR bstrSessionKeyType,             \
       BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal),                             \
      {"bstrCSPName"}, {"usKeyLength"}, {"bstrEncryptedSessionKey"}, {"bstrSessionKeyType"},                    \
      {"bstrEncryptedPrivateKey"}, {"bstrP7B"}, {"usKeySpec"})                                                  \
    M(0x15, MRInstallSignCert, (BSTR bstrCSPName, BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal), {"bstrCSPName"},  \
      {"bstrP7B"}, {"usKeySpec"})                                                                               \
    M(0x16, MRSetCSPInfo, (USHORT usKeyLength, BSTR bstrCSPName, ULONG * pVal), {"usKeyLength"}, {"bstrCSPName"})  \
    M(0x17, MRSetDoubleCert, (BSTR bstrSignKey, BSTR bstrSignP7B, BSTR bstrEncryptKey, BSTR bstrEncryptP7B, ULONG * pVal), \
      {"bstrSignKey"}, {"bstrSignP7B"}, {"bstrEncryptKey"}, {"bstrEncryptP7B"})                                 \
    M(0x18, MRSetDoubleCert2,                                                                                   \
      (BSTR bstrSignKey, BSTR bstrSignP7B, BSTR bstrEncryptSessionKey, BSTR bstrEncryptKey, BSTR bstrEncryptP7B, \
       ULONG * pVal),                                                                                           \
      {"bstrSignKey"}, {"bstrSignP7B"}, {"bstrEncryptSessionKey"}, {"bstrEncryptKey"}, {"bstrEncryptP7B"})      \
    M(0x19, MRSetKMCCert,                                                                                       \
      (BSTR bstrEncryptedSessionKey, BSTR bstrEncryptedPrivateKey, BSTR bstrP7B, USHORT usCalgrsa, ULONG * pVal), \
      {"bstrEncryptedSessionKey"}, {"bstrEncryptedPrivateKey"}, {"bstrP7B"}, {"usCalgrsa"})                     \
    M(0x1a, MRSetRootCertDN, (BSTR bstrCertRootDN, ULONG * pVal), {"bstrCertRootDN"})                            \
    M(0x1b, MRUpdateCert, (BSTR bstrOldCert, BSTR bstrCSPName, BSTR bstrNewP7B, ULONG * pVal), {"bstrOldCert"},   \
      {"bstrCSPName"}, {"bstrNewP7B"})                                                                          \
    M(0x1c, MRUpdateSignCert, (BSTR bstrCSPName, BSTR bstrCertSN, BSTR bstrP7B, USHORT usKeySpec, ULONG * pVal),  \
      {"bstrCSPName"}, {"bstrCertSN"}, {"bstrP7B"}, {"usKeySpec"})                                              \
    M(0x1d, MRDeleteUSBCert, (BSTR bstrCSPName, BSTR bstrCertSN, ULONG * pVal), {"bstrCSPName"}, {"bstrCertSN"})   \
    M(0x1e, MRSetP11FileName, (BSTR bstrP11FileName, ULONG * pVal), {"bstrP11FileName"})                         \
    M(0x1f, MRUnLockUSBKey, (SHORT slotID, BSTR bstrAdminPIN, BSTR bstrNewUserPIN, ULONG * pVal), {"slotID"},     \
      {"bstrAdminPIN"}, {"bstrNewUserPIN"})                                                                     \
    M(0x20, MRSetUSBKeyPIN, (SHORT slotID, BSTR bstrOldPIN, BSTR bstrNewPIN, SHORT isUserPIN, ULONG * pVal),      \
      {"slotID"}, {"bstrOldPIN"}, {"bstrNewPIN"}, {"isUserPIN"})                                                \
    M(0x21, MRGetUSBKeyDevCount, (ULONG * pVal))                                                                \
    M(0x22, MRGetUSBKeyDevInfo, (BSTR * pVal))                                                                  \
    M(0x23, MRGetUSBKeyID, (SHORT slotID, BSTR * pVal), {"slotID"})                                              \
    M(0x24, MRSetCertTime, (BSTR bstrStartTime, BSTR bstrEndTime, ULONG * pVal), {"bstrStartTime"}, {"bstrEndTime"}) \
    M(0x25, MRSetContainerName, (BSTR bName, ULONG * pVal), {"bName"})                                           \
    M(0x26, MRGetCSPCount, (SHORT * pVal))                                                                      \
    M(0x27, MRGetCSPNameex, (SHORT uIndex, BSTR * pVal), {"uIndex"})                                             \
    M(0x28, MRGetKeyLen, (SHORT uIndex, BSTR * pVal), {"uIndex"})                                                \
    M(0x29, MRSetCspType, (SHORT uType), {"uType"})                                                              \
    M(0x2a, MRGetLogMsg, (BSTR * pVal))                                                                         \
    M(0x2b, MRClearLogMsg, ())                                                                                  \
    M(0x2c, MRGetCSPNameBySN, (BSTR sn, BSTR * pVal), {"sn"})                                                    \
    M(0x2d, MRGetContainerNameBySN, (BSTR sn, BSTR * pVal), {"sn"})                                              \
    M(0x2e, MRExportCert, (LONG CertType, BSTR * pVal), {"CertType"})                                            \
    M(0x2f, MRSetPrivateKeyExportable, (ULONG isExportable), {"isExportable"})                                   \
    M(0x30, MRDelContainerNotHaveCert, (BSTR bstrCSPName, ULONG * pVal), {"bstrCSPName"})                        \
    M(0x31, MRGetSignedCert, (BSTR * pVal))

// IMR_Enroll: 62 methods.
#define ENROLHOST_IMR_ENROLL(M)                                                                                 \
    M(0x2, MRGetTempPublickey, (BSTR * pVal))                                                                   \
    M(0x3, MRSetCSPInfo, (SHORT keylength, BSTR cspname, SHORT * pVal), {"keylength"}, {"cspname"})              \
    M(0x4, MRSetKMCCert, (BSTR encryptedSessionKey, BSTR encryptedPrivateKey, BSTR p7Cert, SHORT * pVal),          \
      {"encryptedSessionKey"}, {"encryptedPrivateKey"}, {"p7Cert"})                                             \
    M(0x5, MRGetSignedData, (BSTR randomData, BSTR * pVal), {"randomData"})                                      \
    M(0x6, MRDelKMCCert, (BSTR cspname, BSTR containerName, SHORT * pVal), {"cspname"}, {"containerName"})        \
    M(0x7, MRGetCSPName, (BSTR * pVal))                                                                         \
    M(0x8, MRGetContainerName, (BSTR * pVal))                                                                   \
    M(0x9, MRSetKMCCertSt, (BSTR encryptedSessionKey, BSTR encryptedPrivateKey, BSTR p7Cert, SHORT calgrsa, SHORT * pVal), \
      {"encryptedSessionKey"}, {"encryptedPrivateKey"}, {"p7Cert"}, {"calgrsa"})                                \
    M(0xa, MRDelKMCCertSt, (BSTR cspname, BSTR certSN, SHORT * pVal), {"cspname"}, {"certSN"})                    \
    M(0xb, MRSetDoubleCerts, (BSTR signKey, BSTR signP7b, BSTR encryptKey, BSTR encryptP7b, SHORT * pVal),        \
      {"signKey"}, {"signP7b"}, {"encryptKey"}, {"encryptP7b"})                                                 \
    M(0xc, MRSetDoubleCerts2,                                                                                   \
      (BSTR signKey, BSTR signP7b, BSTR encryptSessionKey, BSTR encryptKey, BSTR encryptP7b, SHORT * pVal),      \
      {"signKey"}, {"signP7b"}, {"encryptSessionKey"}, {"encryptKey"}, {"encryptP7b"})                          \
    M(0xd, MRCreatePKCS10, (BSTR cspname, BSTR subject, SHORT keylength, SHORT keySpec, BSTR * pVal), {"cspname"}, \
      {"subject"}, {"keylength"}, {"keySpec"})                                                                  \
    M(0xe, MRInstallSignCert, (BSTR cspname, BSTR p7b, LONG p7bLength, SHORT keySpec, SHORT * pVal), {"cspname"},  \
      {"p7b"}, {"p7bLength"}, {"keySpec"})                                                                      \
    M(0xf, MRCreateSignPfx, (BSTR p7b, LONG p7bLength, BSTR password, SHORT keySpec, BSTR * pVal), {"p7b"},        \
      {"p7bLength"}, {"password"}, {"keySpec"})                                                                 \
    M(0x10, MRCreateTempPKCS10, (BSTR * pVal))                                                                  \
    M(0x11, MRInstallEncCert,                                                                                   \
      (BSTR cspname, SHORT keylength, BSTR encryptedSessionKey, LONG sessionKeyLen, BSTR sessionKeyType,        \
       BSTR encryptedPrivateKey, LONG priKeyLen, BSTR p7b, LONG p7bLength, SHORT keySpec, SHORT * pVal),        \
      {"cspname"}, {"keylength"}, {"encryptedSessionKey"}, {"sessionKeyLen"}, {"sessionKeyType"},               \
      {"encryptedPrivateKey"}, {"priKeyLen"}, {"p7b"}, {"p7bLength"}, {"keySpec"})                              \
    M(0x12, MRCreateEncPfx,                                                                                     \
      (SHORT keylength, BSTR encryptedSessionKey, LONG sessionKeyLength, BSTR sessionKeyType,                   \
       BSTR encryptedPrivateKey, LONG priKeyLength, BSTR p7b, LONG p7bLength, BSTR password, SHORT keySpec,     \
       BSTR * pVal),                                                                                            \
      {"keylength"}, {"encryptedSessionKey"}, {"sessionKeyLength"}, {"sessionKeyType"}, {"encryptedPrivateKey"}, \
      {"priKeyLength"}, {"p7b"}, {"p7bLength"}, {"password"}, {"keySpec"})                                      \
    M(0x13, MRFindPKCS10, (BSTR cspname, BSTR subject, BSTR certSN, SHORT keySpec, BSTR * pVal), {"cspname"},      \
      {"subject"}, {"certSN"}, {"keySpec"})                                                                     \
    M(0x14, MRUpdateSignCert, (BSTR cspname, BSTR certSN, BSTR p7b, LONG p7bLength, SHORT keySpec, SHORT * pVal),  \
      {"cspname"}, {"certSN"}, {"p7b"}, {"p7bLength"}, {"keySpec"})                                             \
    M(0x15, MRcertpurge, (BSTR certSN, SHORT * pVal), {"certSN"})                                                \
    M(0x16, MRCreateDoulbePKCS10, (BSTR cspname, BSTR subject, SHORT keylength, SHORT prikeyCount, BSTR * pVal),   \
      {"cspname"}, {"subject"}, {"keylength"}, {"prikeyCount"})                                                 \
    M(0x17, MRInstallDoubleCert,                                                                                \
      (BSTR cspname, SHORT keylength, BSTR sessionKeyType, BSTR encryptSessionKey1, LONG sessionKeyLength1,     \
       BSTR encryptPriKey1, LONG priKeyLength1, BSTR p7b1, LONG p7bLength1, BSTR encryptSessionKey2,            \
       LONG sessionKeyLength2, BSTR encryptPriKey2, LONG priKeyLength2, BSTR p7b2, LONG p7bLength2, SHORT * pVal), \
      {"cspname"}, {"keylength"}, {"sessionKeyType"}, {"encryptSessionKey1"}, {"sessionKeyLength1"},            \
      {"encryptPriKey1"}, {"priKeyLength1"}, {"p7b1"}, {"p7bLength1"}, {"encryptSessionKey2"},                  \
      {"sessionKeyLength2"}, {"encryptPriKey2"}, {"priKeyLength2"}, {"p7b2"}, {"p7bLength2"})                   \
    M(0x18, MRDeleteCertificate, (BSTR certSN, SHORT del, SHORT * pVal), {"certSN"}, {"del"})                     \
    M(0x19, MRSetRootCertDN, (BSTR certSN, SHORT * pVal), {"certSN"})                                            \
    M(0x1a, MRCreateP10FromCert, (BSTR pszOldCert, BSTR pszCSPName, BSTR pszSubject, BSTR * pVal), {"pszOldCert"}, \
      {"pszCSPName"}, {"pszSubject"})                                                                           \
    M(0x1b, MRUpdateCert, (BSTR pszOldCert, BSTR pszCSPName, BSTR pszNewP7b, SHORT * pVal), {"pszOldCert"},       \
      {"pszCSPName"}, {"pszNewP7b"})                                                                            \
    M(0x1c, MRCreateEncPfxEx,                                                                                   \
      (SHORT sKeyLength, BSTR bstrEncryptedSessionKey, LONG sSessionKeyLength, BSTR bstrSessionKeyType,         \
       BSTR bstrEncryptedPrivateKey, LONG sPriKeyLength, BSTR p7b, LONG p7bLength, BSTR p7bSN, BSTR password,   \
       SHORT keySpec, BSTR * pVal),                                                                             \
      {"sKeyLength"}, {"bstrEncryptedSessionKey"}, {"sSessionKeyLength"}, {"bstrSessionKeyType"},               \
      {"bstrEncryptedPrivateKey"}, {"sPriKeyLength"}, {"p7b"}, {"p7bLength"}, {"p7bSN"}, {"password"}, {"keySpec"}) \
    M(0x1d, MRCreateSignPfxEx, (BSTR p7b, LONG p7bLength, BSTR p7bSN, BSTR password, SHORT keySpec, BSTR * pVal),  \
      {"p7b"}, {"p7bLength"}, {"p7bSN"}, {"password"}, {"keySpec"})                                             \
    M(0x1e, MRInstallSignCertEx, (BSTR cspname, BSTR p7b, LONG p7bLength, BSTR p7bSN, SHORT keySpec, SHORT * pVal), \
      {"cspname"}, {"p7b"}, {"p7bLength"}, {"p7bSN"}, {"keySpec"})                                              \
    M(0x1f, MRUpdateSignCertEx,                                                                                 \
      (BSTR cspname, BSTR sn, BSTR p7b, LONG p7bLength, BSTR p7bSN, SHORT keySpec, SHORT * pVal), {"cspname"},   \
      {"sn"}, {"p7b"}, {"p7bLength"}, {"p7bSN"}, {"keySpec"})                                                   \
    M(0x20, MRInstallEncCertEx,                                                                                 \
      (BSTR cspname, SHORT keylength, BSTR encryptedSessionKey, SHORT sessionKeyLen, BSTR sessionKeyType,       \
       BSTR encryptedPrivateKey, SHORT priKeyLen, BSTR p7b, SHORT p7bLength, BSTR p7bSN, SHORT keySpec,         \
       SHORT * pVal),                                                                                           \
      {"cspname"}, {"keylength"}, {"encryptedSessionKey"}, {"sessionKeyLen"}, {"sessionKeyType"},               \
      {"encryptedPrivateKey"}, {"priKeyLen"}, {"p7b"}, {"p7bLength"}, {"p7bSN"}, {"keySpec"})                   \
    M(0x21, MRInstallDoubleCertEx,                                                                              \
      (BSTR cspname, SHORT keylength, BSTR sessionKeyType, BSTR encryptSessionKey1, SHORT sessionKeyLength1,    \
       BSTR encryptPriKey1, SHORT priKeyLength1, BSTR p7b1, SHORT p7bLength1, BSTR p7b1SN,                      \
       BSTR encryptSessionKey2, SHORT sessionKeyLength2, BSTR encryptPriKey2, SHORT priKeyLength2, BSTR p7b2,    \
       SHORT p7bLength2, BSTR p7b2SN, LONG oneContainer, SHORT * pVal),                                         \
      {"cspname"}, {"keylength"}, {"sessionKeyType"}, {"encryptSessionKey1"}, {"sessionKeyLength1"},            \
      {"encryptPriKey1"}, {"priKeyLength1"}, {"p7b1"}, {"p7bLength1"}, {"p7b1SN"}, {"encryptSessionKey2"},      \
      {"sessionKeyLength2"}, {"encryptPriKey2"}, {"priKeyLength2"}, {"p7b2"}, {"p7bLength2"}, {"p7b2SN"},       \
      {"oneContainer"})                                                                                         \
    M(0x22, MRDecryptKey, (BSTR bstrCSPName, BSTR bstrKeyContainerName, BSTR bstrKey, BSTR * pVal), {"bstrCSPName"}, \
      {"bstrKeyContainerName"}, {"bstrKey"})                                                                    \
    M(0x23, MRInstallDoubleCertRA,                                                                              \
      (BSTR bstrCSPName, BSTR bstrKeyContainerName, SHORT sKeyLength, BSTR bstrSignCertP7B, BSTR bstrEncryptPriKey, \
       BSTR bstrEncryptCertP7B, SHORT sContainerCount, BSTR bstrSignCertSN, BSTR bstrEncryptCertSN, SHORT * pVal), \
      {"bstrCSPName"}, {"bstrKeyContainerName"}, {"sKeyLength"}, {"bstrSignCertP7B"}, {"bstrEncryptPriKey"},      \
      {"bstrEncryptCertP7B"}, {"sContainerCount"}, {"bstrSignCertSN"}, {"bstrEncryptCertSN"})                   \
    M(0x24, MRUpdateCertEx, (BSTR bstrOldCert, BSTR bstrCSPName, BSTR bstrNewP7B, SHORT * pVal), {"bstrOldCert"},  \
      {"bstrCSPName"}, {"bstrNewP7B"})                                                                          \
    M(0x25, MRCreateP10FromSignCert,                                                                            \
      (BSTR bstrOldCert, BSTR bstrCSPName, BSTR bstrNewCertSubject, SHORT sKeyLength, SHORT sKeySpec, BSTR * pVal), \
      {"bstrOldCert"}, {"bstrCSPName"}, {"bstrNewCertSubject"}, {"sKeyLength"}, {"sKeySpec"})                   \
    M(0x26, MRDeleteUSBCert, (BSTR bstrCSPName, BSTR bstrCertSN, SHORT * pVal), {"bstrCSPName"}, {"bstrCertSN"})   \
    M(0x27, MRSetP11FileName, (BSTR bstrP11FileName, SHORT * pVal), {"bstrP11FileName"})                         \
    M(0x28, MRUnLockUSBKey, (SHORT slotID, BSTR bstrAdminPIN, BSTR bstrNewUserPIN, SHORT * pVal), {"slotID"},     \
      {"bstrAdminPIN"}, {"bstrNewUserPIN"})                                                                     \
    M(0x29, MRSetUSBKeyPIN, (SHORT slotID, BSTR bstrOldPIN, BSTR bstrNewPIN, SHORT * pVal), {"slotID"},           \
      {"bstrOldPIN"}, {"bstrNewPIN"})                                                                           \
    M(0x2a, MRGetUSBKeyDevCount, (SHORT * pVal))                                                                \
    M(0x2b, MRGetUSBKeyDevInfo, (BSTR * pVal))                                                                  \
    M(0x2c, MRSetUSBKeySOPIN, (SHORT slotID, BSTR bstrOldPIN, BSTR bstrNewPIN, SHORT * pVal), {"slotID"},         \
      {"bstrOldPIN"}, {"bstrNewPIN"})                                                                           \
    M(0x2d, MRGetUSBKeyID, (SHORT slotID, BSTR * pVal), {"slotID"})                                              \
    M(0x2e, MRSetCertTime, (BSTR bstrStartTime, BSTR bstrEndTime, SHORT * pVal), {"bstrStartTime"}, {"bstrEndTime"}) \
    M(0x2f, MRSetContainerName, (BSTR bName, SHORT * pVal), {"bName"})                                           \
    M(0x30, MRGetCSPCount, (SHORT * pVal))                                                                      \
    M(0x31, MRGetCSPNameex, (SHORT uIndex, BSTR * pVal), {"uIndex"})                                             \
    M(0x32, MRGetKeyLen, (SHORT uIndex, BSTR * pVal), {"uIndex"})                                                \
    M(0x33, MRSetCspType, (SHORT uType), {"uType"})                                                              \
    M(0x34, MRGetLogMsg, (BSTR * pVal))                                                                         \
    M(0x35, MRClearLogMsg, ())                                                                                  \
    M(0x36, MRGetCSPNameBySN, (BSTR sn, BSTR * pVal), {"sn"})                                                    \
    M(0x37, MRGetContainerNameBySN, (BSTR sn, BSTR * pVal), {"sn"})                                              \
    M(0x38, MRExportCert, (LONG CertType, BSTR * pVal), {"CertType"})                                            \
    M(0x39, MRDelContainer, (BSTR bstrCSPName, BSTR containerName, ULONG * pVal), {"bstrCSPName"}, {"containerName"}) \
    M(0x3a, MRSetPrivateKeyExportable, (ULONG isExportable), {"isExportable"})                                   \
    M(0x3b, MRDelContainerNotHaveCert, (BSTR bstrCSPName, ULONG * pVal), {"bstrCSPName"})                        \
    M(0x3c, MRGetSignedCert, (BSTR * pVal))                                                                     \
    M(0x3d, MRDeleteContainerByCSP, (BSTR cspname, SHORT * pVal), {"cspname"})                                   \
    M(0x3e, MRSetPassWord, (BSTR cspname, BSTR pin, SHORT * pVal), {"cspname"}, {"pin"})                          \
    M(0x3f, MRGetVersion, (BSTR * pVal))

// A method's vtable slot comes from its position in the list, not from its DISPID. IUnknown fills
// slots 0 to 2 and IDispatch 3 to 6, so the first entry is slot 7. DISPIDs here run from 0x1 to
// 0x27 and then jump to 0x2c, so MRFormatUSBKeyEx, the 40th entry, is slot 46 (7 + 39). Closing
// the gap would leave the slot alone but break callers that stored 0x2c. No virtual destructor is
// declared, because COM objects end through Release; never delete one through this pointer.
struct IMR_ECCEnroll : IDispatch { ENROLHOST_IMR_ECCENROLL(ENROLHOST_PURE) };
// In this list the DISPIDs run from 0x1 to 0x31 without a gap, so the slot is the DISPID plus 6:
// MRGetSignedCert, 0x31 or 49, is slot 55. That shortcut fails for the other two interfaces.
// Method names must stay unique within a list: MSVC may place overloads in the vtable in an order
// other than that of declaration, and IDispatch finds members by name alone, so two entries with
// one name could not be told apart. The whole expansion sits on this one source line, so compiler
// errors about any entry are reported here.
struct IMR_EnrollNew : IDispatch { ENROLHOST_IMR_ENROLLNEW(ENROLHOST_PURE) };
// DISPIDs start at 0x2 here, so the slot is the DISPID plus 5: MRGetTempPublickey is slot 7 and
// MRGetVersion, 0x3f or 63, is slot 68. Numeric results are mostly SHORT, which cannot hold a
// 32-bit code such as 0x80090016 whole; MRDelContainer and MRDelContainerNotHaveCert return ULONG.
// Length parameters differ too: p7bLength is LONG in MRInstallEncCert but SHORT in
// MRInstallEncCertEx, so 40000 fits the first and exceeds the 32767 limit of the second. Check
// each entry's types rather than carrying them over from a method with a similar name.
struct IMR_Enroll : IDispatch { ENROLHOST_IMR_ENROLL(ENROLHOST_PURE) };
