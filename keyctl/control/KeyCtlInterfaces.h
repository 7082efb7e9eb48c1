// keyctl's type library: the identities of its classes and the nine dual interfaces, each given
// as a list of its vtable members (name and parameters) from which the interface is made. DISPIDs
// and the names that scripts use are in the type table (KeyCtlTypeLib.cpp).
#pragma once

#include <objbase.h>

namespace keyctl {

// {8575DDF9-2BCA-4450-B0A2-7E2A80D74D19}
inline constexpr GUID LIBID_keyctlLib = {0x8575DDF9, 0x2BCA, 0x4450, {0xB0, 0xA2, 0x7E, 0x2A, 0x80, 0xD7, 0x4D, 0x19}};
// Kept as text because the module passes it to Module::Init as the value for the scripts' APPID
// entry, and registry keys for application ids use this braced string form. The other identities
// here are binary, since COM hands them around and compares them as GUID structures.
inline constexpr const char* kAppId = "{494FB43F-7A75-4171-A6AD-25CE90E32E97}";

// A CLSID from this list is used in three places that have to agree: the object map and the script
// table in KeyCtlModule.cpp, and the coclass table in KeyCtlTypeLib.cpp. The registry and compiled
// programs hold the value itself, so changing it cuts existing users off from the class. As an
// inline constexpr variable it is one object across the program's files, which lets the script
// table store its address.
inline constexpr CLSID CLSID_Cert = {0xD2AA9314, 0x9CBA, 0x47DF, {0x92, 0x4E, 0x53, 0xD5, 0xAB, 0x40, 0x8F, 0xD2}};
// An IID stands for one exact vtable. COM treats a published interface as fixed, so a change to
// the order, number or parameters of the members in the matching list below calls for a new IID.
// Otherwise a client built against the earlier layout would still be given the pointer and would
// call the wrong slot.
inline constexpr IID IID_ICert = {0xCA9A405D, 0xE3BC, 0x45BD, {0xA4, 0x6A, 0xC9, 0x92, 0x6E, 0x7F, 0x33, 0xE4}};
inline constexpr CLSID CLSID_KeyManager = {0x0BD08228, 0x1C63, 0x4C56, {0x9D, 0xE8, 0x16, 0xC7, 0x10, 0xD7, 0xE5, 0x38}};
inline constexpr IID IID_IKeyManager = {0x4BE6EBF6, 0x46E6, 0x4318, {0x83, 0xC2, 0xC2, 0x0A, 0xF2, 0x76, 0x0E, 0x1A}};
inline constexpr CLSID CLSID_KeyStore = {0x20FCCD1B, 0x330B, 0x4A9A, {0x90, 0xB1, 0x5A, 0x0C, 0xFE, 0xFC, 0x51, 0x5B}};
inline constexpr IID IID_IKeyStore = {0xDB6B2C67, 0x400C, 0x4747, {0xA8, 0xB4, 0x27, 0x81, 0x5E, 0x04, 0xB3, 0x18}};
// The name with the leading C is used in the type library and in the class description. The ProgID
// is keyctl.SealArray, without the C, so that is what a script creates. CSeal is split in the same
// way, as keyctl.Seal.
inline constexpr CLSID CLSID_CSealArray = {0x21A0DD51, 0x1FED, 0x4D9A, {0x9E, 0x86, 0xB1, 0xF9, 0xBA, 0x8E, 0xB6, 0xA0}};
inline constexpr IID IID_ICSealArray = {0x36589A0A, 0x557A, 0x4219, {0xBA, 0x5B, 0x26, 0x4E, 0xF8, 0x31, 0xBF, 0xB1}};
inline constexpr CLSID CLSID_CSeal = {0x08EEA48E, 0xEDA9, 0x40D0, {0xBB, 0xA3, 0xD8, 0xBD, 0x8E, 0x23, 0x7E, 0xF5}};
inline constexpr IID IID_ICSeal = {0x15F95524, 0x4030, 0x41F2, {0x8A, 0x72, 0xB1, 0xF3, 0x7F, 0x6F, 0xF7, 0xDF}};
inline constexpr CLSID CLSID_Util = {0x659477F7, 0x9918, 0x461B, {0x8D, 0x2D, 0xB6, 0x48, 0xFD, 0x27, 0xBB, 0x1A}};
inline constexpr IID IID_IUtil = {0x893C9477, 0x0BDE, 0x4950, {0x88, 0x3C, 0xA3, 0xA7, 0x6E, 0xD8, 0xC2, 0x6A}};
inline constexpr CLSID CLSID_GateOper = {0xEC95E198, 0x4284, 0x48A4, {0x8B, 0x6E, 0x2C, 0xC8, 0xD0, 0xFD, 0x5B, 0x06}};
inline constexpr IID IID_IGateOper = {0x0017A0A0, 0x7895, 0x45D3, {0x81, 0xED, 0x9E, 0x11, 0x0F, 0xD3, 0xDB, 0x95}};
inline constexpr CLSID CLSID_KeyDetector = {0x0E2BDF7B, 0x9088, 0x4B38, {0xB0, 0x40, 0x63, 0xEC, 0xD8, 0xFF, 0x68, 0x41}};
inline constexpr IID IID_IKeyDetector = {0x53A8BDC2, 0xD0F8, 0x4BC0, {0xAB, 0x1C, 0x48, 0x82, 0xAF, 0xA1, 0xDB, 0x17}};
// The ProgIDs of this class are written KEYCTL.EFile and KEYCTL.EFile.1, in capitals, unlike those
// of the other eight classes. Registry key names ignore case, so a lookup of keyctl.EFile reaches
// the same key.
inline constexpr CLSID CLSID_EFile = {0xD782242A, 0xCB06, 0x48A8, {0xA5, 0x6E, 0x52, 0xB3, 0x9C, 0xC1, 0x66, 0xBC}};
inline constexpr IID IID_IEFile = {0xC51D484F, 0x0A05, 0x42E7, {0xAA, 0x3E, 0xE5, 0x4D, 0x6F, 0x65, 0xDB, 0x5B}};
// Declared in the type library and registered by the module's script; no class object serves it.
inline constexpr CLSID CLSID_CompReg = {0x599F5EF2, 0xB0DC, 0x412F, {0xAB, 0x9E, 0x84, 0x15, 0x59, 0x94, 0xBA, 0x7E}};
// This is the well-known IID that ATL uses for IComponentRegistrar, so it is not this library's to
// change. No member list or C++ struct goes with it here; KeyCtlTypeLib.cpp spells out its six
// methods by hand.
inline constexpr IID IID_IComponentRegistrar = {0xA817E7A2, 0x43FA, 0x11D0, {0x9E, 0x44, 0x00, 0xAA, 0x00, 0xB6, 0x77, 0x0A}};

// The status every method puts in its [out,retval] value when a required text is missing.
inline constexpr LONG kMissingArgument = 0x10000000;

// Turns one list entry into a pure virtual method. The parameter list arrives with its own
// parentheses, which keep its commas from splitting the macro's arguments and then serve as the
// parentheses of the declaration: M(GetCertCount, (LONG * certCount)) becomes a virtual HRESULT
// GetCertCount(LONG * certCount) = 0. The semicolon is part of the macro, so the entries of a list
// stand side by side with no separator. STDMETHODCALLTYPE is needed because callers outside this
// module use the COM calling convention.
#define KEYCTL_PURE(name, params) virtual HRESULT STDMETHODCALLTYPE name params = 0;

// The order of the entries is the order of the vtable. IDispatch takes the first seven slots,
// counted from 0 (three of them from IUnknown), so SetCert is slot 7 and GetCertExt2, the 18th
// entry, is slot 24. Inserting or moving an entry shifts those after it and breaks clients that
// call through the vtable. An entry with the get_ prefix is given to scripts as a property without
// the prefix: get_CertSN is read as CertSN.
#define KEYCTL_ICERT(M)                                  \
    M(SetCert, (BSTR szCertBase64, LONG * pVal))         \
    M(get_IsValidCert, (LONG * pVal))                    \
    M(get_CertType, (LONG * pVal))                       \
    M(get_CertSN, (BSTR * pVal))                         \
    M(get_CertOuI, (BSTR * pVal))                        \
    M(get_CertOuA, (BSTR * pVal))                        \
    M(get_CertCN, (BSTR * pVal))                         \
    M(get_CertOu, (BSTR * pVal))                         \
    M(get_CertSubject, (BSTR * pVal))                    \
    M(get_CertIssuerSubject, (BSTR * pVal))              \
    M(get_CertNotBefore, (BSTR * pVal))                  \
    M(get_CertNotAfter, (BSTR * pVal))                   \
    M(get_CertPubKey, (BSTR * pVal))                     \
    M(get_Body, (BSTR * pVal))                           \
    M(get_CertAlgType, (BSTR * pVal))                    \
    M(GetCertExt, (BSTR szExtIOD, BSTR * szExt))         \
    M(get_CertUsage, (LONG * pVal))                      \
    M(GetCertExt2, (BSTR szExtIOD, LONG offset, BSTR * rs))

// DISPIDs and slots do not run in step here. EnumKeyStore is slot 7 with DISPID 1, but
// GetSelectedCert, in slot 8, has DISPID 3, so from there on the DISPID is the slot less 5. Other
// objects are passed in as plain IDispatch pointers, which is the form a script can supply; the
// signature therefore does not say which interface the object must have. EnumKeyStore and
// HideCertInDialog have no out value, so a caller learns about them through the HRESULT alone.
#define KEYCTL_IKEYMANAGER(M)                                                                      \
    M(EnumKeyStore, ())                                                                            \
    M(GetSelectedCert, (IDispatch * vi, LONG * result))                                            \
    M(ShowCertsDlg, (LONG lAlg, LONG SigEnc, LONG * OKorCancel))                                   \
    M(GetCert, (LONG nIndex, BSTR * certBase64))                                                   \
    M(GetCertCount, (LONG * certCount))                                                            \
    M(InitKeyStoreByIndex, (LONG nIndex, IDispatch * vi, LONG * result))                           \
    M(Test, (BSTR * output))                                                                       \
    M(InitKeyStore, (IDispatch * para1, LONG * result))                                            \
    M(InitSealStore, (IDispatch * para1, LONG * result))                                           \
    M(InitWebSealStore, (BSTR szWebUrl, IDispatch * pWebSealDispatch, LONG * result))              \
    M(GetDlgSelId, (LONG * result))                                                                \
    M(InitSealArrByIndex, (LONG nIndex, IDispatch * vi, LONG * result))                            \
    M(HideCertInDialog, (BSTR szCertBody))                                                         \
    M(InitClientByDN, (BSTR cert_dn, BSTR cert_Issuer, LONG sigOrenc, IDispatch * ketstore, LONG * ret)) \
    M(InitClientCertBySN, (BSTR cert_sn, BSTR cert_Issuer, IDispatch * ketstore, LONG * ret))

// A method has one return value for scripts, its last pointer parameter. SignData, DecryptASym and
// ExtEncDataByPubkey use it for a LONG, so no text can come back from the same call, while
// GetSignData, GetDecryptResult and GetExtEncResult take no input and return text. SM2SignEncData
// and SM2VfyDecData return their text directly and so have no LONG beside it. The DISPIDs run from
// 1 to 36 in the order of this list, so SignWithOpt has DISPID 36 and slot 42. KeyExist is the one
// member that returns a VARIANT_BOOL, where true is -1.
#define KEYCTL_IKEYSTORE(M)                                                                        \
    M(Init, (BSTR cspName, BSTR Cert, LONG * pVal))                                                \
    M(SignData, (BSTR bfSrc, LONG * pVal))                                                         \
    M(GetSignData, (BSTR * pVal))                                                                  \
    M(GetCertBase64, (BSTR * pVal))                                                                \
    M(IsValid, (LONG * pVal))                                                                      \
    M(SetWorkPin, (BSTR sPin, LONG * pVal))                                                        \
    M(SignDataBase64, (BSTR bfBase64, LONG * pVal))                                                \
    M(SM2VerifySignFileEx, (BSTR szEvpFile, BSTR szSrcFile, LONG * pVal))                          \
    M(SM2VfyDecFileEx, (BSTR szEvpFile, BSTR szSrcFile, LONG * pVal))                              \
    M(SM2SignEncData, (BSTR sourceData, BSTR encCert, BSTR * pVal))                                \
    M(SM2VfyDecData, (BSTR envelopedData, BSTR * pVal))                                            \
    M(SM2SignFileEx, (BSTR inputFile, BSTR outputFile, LONG * pVal))                               \
    M(SM2EncSignFileEx, (BSTR inputFile, BSTR outputFile, BSTR encCert, LONG * pVal))              \
    M(SM2SignDataStr, (BSTR inputStr, LONG * pVal))                                                \
    M(SM2VfySignDataStr, (BSTR inputStr, LONG * pVal))                                             \
    M(nativeSign, (BSTR szBase64, BSTR szAlgID, LONG * pVal))                                      \
    M(KeyExist, (VARIANT_BOOL * pVal))                                                             \
    M(SignDataOpt, (BSTR input, LONG opt, LONG * pVal))                                            \
    M(DecryptASym, (BSTR szSrcBase64, LONG * pVal))                                                \
    M(GetDecryptResult, (BSTR * pVal))                                                             \
    M(SM2VerifyDataB64, (BSTR szSrcDataB64, LONG srcDataLen, BSTR szSignData, BSTR szCertPem, LONG * pVal)) \
    M(AddEncCert, (BSTR Cert))                                                                     \
    M(GetPasswordEncode, (BSTR * pVal))                                                            \
    M(SetPasswordEncode, (BSTR str))                                                               \
    M(GetKeySN, (BSTR * pVal))                                                                     \
    M(VerifyData, (BSTR text, BSTR sigdata, BSTR certBase64, LONG opt, LONG * pVal))               \
    M(VerifyDataMessage, (BSTR sigmessageb64, LONG * pVal))                                        \
    M(SignDataEx, (BSTR input, LONG * pVal))                                                       \
    M(VerifyDataEx, (BSTR text, BSTR sigdata, BSTR certBase64, LONG opt, LONG * pVal))             \
    M(ExtEncDataByPubkey, (BSTR input, BSTR Cert, LONG inputLen, LONG * pVal))                     \
    M(GetExtEncResult, (BSTR * pVal))                                                              \
    M(SM2DecryptASym, (BSTR input, LONG * pVal))                                                   \
    M(GetDecB64, (BSTR * pVal))                                                                    \
    M(GetEncCert, (BSTR * pVal))                                                                   \
    M(SealSign, (BSTR eseal, BSTR timeOrtsaurl, BSTR dataSrc, BSTR userstr, LONG opt, LONG * pVal)) \
    M(SignWithOpt, (BSTR szSrc, LONG lOpt, BSTR szOpt, LONG * pVal))

// GetSeal does not hand back a new object: the caller passes one in as iSeal, and the return value
// is a LONG. Note that windows.h defines GetUserName as a macro for its A or W function, so the
// C++ member takes that longer name wherever the macro is in force. Code that implements or names
// the member has to see the same macro. The name given to scripts is a string in the type table,
// which the preprocessor leaves alone.
#define KEYCTL_ICSEALARRAY(M)                                                       \
    M(ReadSeal, (BSTR cspName, BSTR certBody, LONG * result))                       \
    M(SealProvider, (BSTR * result))                                                \
    M(GetUserName, (BSTR * result))                                                 \
    M(GetSealCount, (LONG * result))                                                \
    M(GetSeal, (LONG nIndex, IDispatch * iSeal, LONG * result))                     \
    M(ReadWebSeal, (BSTR cspName, BSTR certBody, BSTR szWebUrl, LONG * result))     \
    M(SetSealOptions, (BSTR strOptions, LONG * ret))

// The mixed case of setPic and GetPic matters to C++ code, which must spell the members exactly
// so. get_GetPicTest is the one property in this list: its prefix is dropped for scripts, which
// read it as GetPicTest, while GetPic and GetName are methods.
#define KEYCTL_ICSEAL(M)                              \
    M(setPic, (BSTR sPicBase64, LONG * result))       \
    M(setName, (BSTR sName, LONG * result))           \
    M(GetPic, (BSTR * pVal))                          \
    M(GetName, (BSTR * pVal))                         \
    M(get_GetPicTest, (BSTR * pVal))                  \
    M(setSealEntity, (BSTR input, LONG * pVal))       \
    M(GetSealEntity, (BSTR * pVal))

// MRBase64Decode passes memory pointers (for programs, not scripts).
#define KEYCTL_IUTIL(M)                                                                   \
    M(MRBase64Encode, (VARIANT input, BSTR * pVal))                                       \
    M(MRBase64Decode, (BYTE * input, LONG inputLen, BYTE * output, LONG * outputLen))     \
    M(Sm2Hash, (VARIANT input, BSTR Cert, BSTR * pVal))                                   \
    M(MakeDerFmt, (BSTR input, BSTR * pVal))                                              \
    M(Sm3Hash, (BSTR input, BSTR * pVal))                                                 \
    M(UrlEncode, (BSTR bfSrc, BSTR * pVal))                                               \
    M(ParseSealInfo, (BSTR input, BSTR * pVal))                                           \
    M(ParseSignSeal, (BSTR input, BSTR * pVal))                                           \
    M(ParseTimeStampInterface, (BSTR input, BSTR * pVal))                                 \
    M(MRUrlEncode, (BSTR input, BSTR fmt, BSTR * pVal))

// The entries that begin with Req return a LONG, and the texts are read through separate members
// that take no input. ReqVerifySig and ReqVerifySign differ by one letter but take different
// arguments: the first has nFmt between its texts, the second takes three texts.
// ReqUploadMedRecord has eight BSTR inputs in a row, so the compiler cannot notice two that are
// swapped; the order here must be matched by the implementation and by the names in the type
// table.
#define KEYCTL_IGATEOPER(M)                                                                         \
    M(SetTimeout, (LONG msMaxWait))                                                                 \
    M(SetURL, (BSTR szUrl))                                                                         \
    M(ReqSM2Sign, (BSTR szSrc, LONG nFmt, LONG * pVal))                                             \
    M(ReqCertLogin, (IDispatch * KeyStore, BSTR szApp, LONG * pVal))                                \
    M(ReqVerifySig, (BSTR sig, BSTR szSrc, LONG nFmt, BSTR szCert, LONG * pVal))                    \
    M(GetLastSvrSig, (BSTR * pVal))                                                                 \
    M(GetLastSvrCert, (BSTR * pVal))                                                                \
    M(GetLastSvrTS, (BSTR * pVal))                                                                  \
    M(GetLastErrText, (BSTR * pVal))                                                                \
    M(GetToken, (BSTR * pVal))                                                                      \
    M(ReqUploadMedRecord, (BSTR szApp, BSTR appid, BSTR docid, BSTR docname, BSTR textinfo,         \
                           BSTR SignData, BSTR signcert, BSTR signdate, LONG * pVal))               \
    M(GetSvrStorageSerial, (BSTR * pVal))                                                           \
    M(GetSvrStorageId, (BSTR * pVal))                                                               \
    M(GetSvrStorageTime, (BSTR * pVal))                                                             \
    M(GetSvrStorageSig, (BSTR * pVal))                                                              \
    M(GetSvrStoreCert, (BSTR * pVal))                                                               \
    M(GetClicert, (BSTR * pVal))                                                                    \
    M(GetClisig, (BSTR * pVal))                                                                     \
    M(GetSvrStorageTimestamp, (BSTR * pVal))                                                        \
    M(ReqVerifySign, (BSTR input, BSTR signRet, BSTR signcert, LONG * pVal))

// The driver number is a plain LONG chosen by the caller, so an implementation can be given a
// negative or unknown one. GetKeyVersion is the one text getter here that takes no number. The
// parameter names are repeated in the type table and so are visible to callers.
#define KEYCTL_IKEYDETECTOR(M)                    \
    M(EnumUKey, (LONG * pVal))                    \
    M(GetDrvNum, (LONG nIdx, LONG * pVal))        \
    M(CheckDriver, (LONG nDrv, LONG * pVal))      \
    M(GetKeyBrandName, (LONG nDrv, BSTR * pVal))  \
    M(GetKeyName, (LONG nDrv, BSTR * pVal))       \
    M(GetKeyCSPName, (LONG nDrv, BSTR * pVal))    \
    M(GetKeyVersion, (BSTR * pVal))               \
    M(GetDriverVersion, (LONG nDro, BSTR * pVal))

// The flag bEfl is a LONG and not a VARIANT_BOOL, so it is described to callers as a number. Key
// stores come in as IDispatch pointers under two parameter names, KeyStore and ketstore, and the
// type table repeats both as they are spelled here. The 25 entries have DISPIDs 1 to 25 in this
// order, so SetTsacallUrl, the last, is slot 31.
#define KEYCTL_IEFILE(M)                                                  \
    M(OpenStream, (BSTR szFileB64, LONG bEfl, LONG * pVal))               \
    M(Open, (BSTR szFileName, LONG bEfl, LONG * pVal))                    \
    M(SaveAsEFile, (BSTR szFileName, LONG * pVal))                        \
    M(ComposeEFile, (BSTR * pVal))                                        \
    M(GetSourceEFile, (BSTR * pVal))                                      \
    M(SaveSourceEFile, (BSTR szFileName, LONG * pVal))                    \
    M(IsSourceFileEncrypted, (LONG * pVal))                               \
    M(GetSignCertCount, (LONG * pVal))                                    \
    M(GetSignCert, (LONG index, BSTR * pVal))                             \
    M(GetEncCertCount, (LONG * pVal))                                     \
    M(GetEncCert, (LONG index, BSTR * pVal))                              \
    M(GetTSSign, (LONG index))                                            \
    M(GetTSTime, (LONG index))                                            \
    M(GetSign, (LONG index, BSTR * pVal))                                 \
    M(GetFileSize, (LONG bEfl))                                           \
    M(Close, (LONG * pVal))                                               \
    M(Sign, (IDispatch * KeyStore, BSTR szTsaUrl, LONG * pVal))           \
    M(Enc, (BSTR szEncCert, BSTR szTsaUrl, LONG * pVal))                  \
    M(Verify, (IDispatch * ketstore, LONG index, LONG * pVal))            \
    M(Dec, (IDispatch * KeyStore, LONG * pVal))                           \
    M(IsEFile, (LONG * pVal))                                             \
    M(SetKeyStore, (IDispatch * ketstore))                                \
    M(Version, (BSTR * pVal))                                             \
    M(GetSourceFileName, (BSTR * pVal))                                   \
    M(SetTsacallUrl, (BSTR input))

// Expanding the list inside the struct adds its methods after those of IDispatch, in list order.
// The struct has no data and no virtual destructor, which would take up vtable slots; an object is
// let go through Release. It also carries no uuid attribute, so code that queries for the
// interface has to name IID_ICert itself.
struct ICert : IDispatch { KEYCTL_ICERT(KEYCTL_PURE) };
struct IKeyManager : IDispatch { KEYCTL_IKEYMANAGER(KEYCTL_PURE) };
struct IKeyStore : IDispatch { KEYCTL_IKEYSTORE(KEYCTL_PURE) };
struct ICSealArray : IDispatch { KEYCTL_ICSEALARRAY(KEYCTL_PURE) };
struct ICSeal : IDispatch { KEYCTL_ICSEAL(KEYCTL_PURE) };
// MRBase64Decode takes a slot like its neighbours, so a C++ client can call it through the vtable
// even though its type table entry refuses calls through IDispatch. Taking it out of the list
// would move Sm2Hash and the entries after it.
struct IUtil : IDispatch { KEYCTL_IUTIL(KEYCTL_PURE) };
struct IGateOper : IDispatch { KEYCTL_IGATEOPER(KEYCTL_PURE) };
struct IKeyDetector : IDispatch { KEYCTL_IKEYDETECTOR(KEYCTL_PURE) };
struct IEFile : IDispatch { KEYCTL_IEFILE(KEYCTL_PURE) };

}  // namespace keyctl
