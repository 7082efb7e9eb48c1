// The identities of the general crypto control and the declaration of its dispatch interface
// _Dcryptoctl: 23 properties (dispatch ids 1 to 23), the about box (-552) and 147 methods (0x18
// to 0xaa), and the event interface _DcryptoctlEvents. The method list is one entry per method:
//   M(dispid, name, result type, {"parameter", type}, ...)
// (VT_EMPTY: no result). The type table (CryptoCtlTypeLib.cpp) is made from it, so the names,
// dispatch ids and declared types that scripts see come from this one list.
#pragma once

#include <objbase.h>
#include <oaidl.h>

namespace cryptoctl {

// CRYPTOCTLLib 3.1
inline constexpr GUID LIBID_CRYPTOCTLLib = {0xE4E3CB3A, 0x3F5C, 0x460D, {0xA6, 0x4C, 0x89, 0x58, 0xF3, 0x47, 0x6C, 0xDE}};
// The interface scripts call; its members are the property ids and the method list below. A
// dispinterface is reached through IDispatch::Invoke by dispatch id, and a client built against
// the type library may have those ids compiled in. Giving an id to another member under this same
// IID would make such a client reach the wrong member, and COM would report nothing as long as the
// arguments fit.
inline constexpr IID DIID__Dcryptoctl = {0xF91D55CF, 0x7E55, 0x4BEB, {0x80, 0xCB, 0x9F, 0x39, 0xCF, 0x63, 0x54, 0xF6}};
// The outgoing interface: the container implements it and the control calls it, so a container
// asks for a connection point by this IID to receive events. Its dispatch ids are a space of their
// own. kAsyncThreadEnd and kErrorCode are both 1 and do not clash, because an id has meaning only
// together with its interface.
inline constexpr IID DIID__DcryptoctlEvents = {0x5BCA408D, 0x5570, 0x4E60, {0xAC, 0x90, 0xD8, 0x89, 0xAF, 0x82, 0x43, 0x6D}};
// The class a page names in the classid of an object element, so existing pages depend on this
// exact value. The initializer follows the GUID layout: one 32-bit field, two 16-bit fields, then
// eight bytes. In text form the first two of those bytes stand as a group of their own, which
// gives 23A3228C-2EFF-4B35-B978-D63809E1EA60. Keep that split in mind when comparing it with a
// registry entry or a page.
inline constexpr CLSID CLSID_cryptoctl = {0x23A3228C, 0x2EFF, 0x4B35, {0xB9, 0x78, 0xD6, 0x38, 0x09, 0xE1, 0xEA, 0x60}};
// A property page is a COM object separate from the control, created by its own CLSID when a
// container shows the control's properties. It must therefore stay different from CLSID_cryptoctl.
inline constexpr CLSID CLSID_cryptoctlPropPage = {0xA0113CCB, 0x9D67, 0x4FE2, {0x85, 0x76, 0xF4, 0x92, 0x17, 0x06, 0x8A, 0x2E}};
// Clients find a registered type library by its LIBID together with the major and minor version,
// so these two numbers are part of the library's identity and must agree with the version the type
// library itself states.
inline constexpr WORD kTypeLibMajor = 3;
// The registry writes both parts of a type library version in hexadecimal. 3 and 1 give the key
// 3.1, while a minor version of 10 would give 3.a.
inline constexpr WORD kTypeLibMinor = 1;
// The name that script code passes to create the control, resolved to the CLSID through the
// registry. The 2 at its end is the version of the ProgID and is independent of the type library's
// 3.1, so changing one does not call for changing the other. The text is narrow, while COM
// functions such as CLSIDFromProgID take wide strings, so it has to be converted before it is
// handed to them.
inline constexpr const char* kProgId = "CRYPTOCTL.cryptoctlCtrl.2";
inline constexpr const char* kPropPageProgId = "CRYPTOCTL.cryptoctlPropPage.2";
// OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
// OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE
inline constexpr DWORD kMiscStatus = 0x20191;

// The event AsyncThreadEnd(long nOperNumber, long nErrorCode, BSTR sErrorMsg).
inline constexpr DISPID kAsyncThreadEnd = 1;

// Properties, in dispatch-id order.
enum PropertyId : DISPID {
    // Counting starts at 1 because dispatch id 0 is DISPID_VALUE, the default member of an object,
    // and negative ids are kept for standard members such as the about box at -552. Only this
    // enumerator has a written value. The others count up from it, so an entry inserted, removed
    // or moved changes the id of each one after it.
    kErrorCode = 1,
    // In the control class, Fail takes a code and its text in one call, so the two describe the
    // same failure. Methods such as GenUUID and CryptGenRandom begin with ClearError, so a caller
    // has to read the error of one call before making the next.
    kErrorMessage,
    // The four name fields of the signing certificate take 3 to 6, and those of the encryption
    // certificate take 9 to 12 in the same order, so here the second group is the first plus 6.
    kClientSignCertSN,
    kClientSignCertCN,
    kClientSignCertDN,
    kClientSignCertIssuer,
    // The certificate itself breaks that pattern: it follows its fields in the signing group, as
    // 7, but comes before them in the encryption group, as 8. Code that turns a signing id into an
    // encryption id by adding 6 would give 13 here, which is kConfirmWriteFile.
    kClientSignCert,
    kClientEncCert,
    kClientEncCertSN,
    kClientEncCertCN,
    kClientEncCertDN,
    kClientEncCertIssuer,
    // A point to check the count by: two error entries and two groups of five come before it, so
    // this is 13.
    kConfirmWriteFile,
    kOnlyOneConfirmWriteFile,
    // ReadCertDNHash tests its m_nDNHashType for 1 alone and passes 2 to HashData for anything
    // else, so 0, 2 and 7 act alike there and no value is refused.
    kDNHashType,
    // ReadCertDNHash sets the member InputDataType to 0 while it hashes a subject name, since
    // those bytes are raw DER whatever the page has chosen for its own data. It puts the old value
    // back before it tests the result code, so a failed digest does not leave the setting changed.
    kInputDataType,
    kOutputDataType,
    kFilterCertCN,
    kFilterCertEMail,
    kUseDefaultCSP,
    kAsyncOper,
    kSubjectIdentifierType,
    // This is 23, or 0x17, and the methods start right after it at 0x18. A property appended here
    // would get 24, the id of ReadCertSN. A new member needs an explicit id outside both ranges,
    // and the first one above them is 0xab.
    kUserPin,
};

// The 147 methods of _Dcryptoctl (the about box is declared with the properties).
#define CRYPTOCTL_METHODS(M) \
    M(0x18, ReadCertSN, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x19, ReadCertCN, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x1a, ReadCertDN, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x1b, ReadCertDNHash, VT_BSTR, {"BaseCertCode", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x1c, ReadCertIssuer, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x1d, ReadCert, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x1e, ReadCertDN_OU, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x1f, ReadCertDN_OUa, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x20, ReadCertDN_OUi, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x21, ReadCertDN_O, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x22, ReadCertDN_L, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x23, ReadCertDN_S, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x24, ReadCertDN_C, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x25, ReadCertDN_E, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x26, ReadCertExtension, VT_BSTR, {"szOID", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x27, ReadCertExtensionCount, VT_I4, {"nCertIndex", VT_I4}) \
    M(0x28, ReadCertExtensionOID, VT_BSTR, {"idx", VT_I4}) \
    M(0x29, ReadCertExtensionValue, VT_BSTR, {"OID", VT_BSTR}) \
    M(0x2a, ReadCertBeginValidityTime, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x2b, ReadCertEndValidityTime, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x2c, ReadCertBeginValidityTimeDate, VT_DATE, {"nCertIndex", VT_I4}) \
    M(0x2d, ReadCertEndValidityTimeDate, VT_DATE, {"nCertIndex", VT_I4}) \
    M(0x2e, ReadCertUsage, VT_I4, {"nCertIndex", VT_I4}) \
    M(0x2f, ReadCertUsageStr, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x30, ReadCertProviderName, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x31, CompareCertProviderName, VT_I4, {"nCertIndex", VT_I4}, {"CompareStr", VT_BSTR}) \
    M(0x32, ReadCertIssuerKeyID, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x33, ReadCertSubjectKeyID, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0x34, AppendCompareExtendOid, VT_EMPTY, {"sOid", VT_BSTR}) \
    M(0x35, ReadCertTimeCount, VT_I4, {"nCertIndex", VT_I4}) \
    M(0x36, ReadCertTimeDiffer, VT_I4, {"nCertIndex", VT_I4}) \
    M(0x37, ViewCertWnd, VT_I4, {"Index", VT_I4}) \
    M(0x38, CertInitStatus, VT_I4, {"nCertIndex", VT_I4}) \
    M(0x39, EnumClientCertEx, VT_I4, {"ShowCertType", VT_I4}) \
    M(0x3a, EnumClientCert, VT_I4) \
    M(0x3b, InitClientCertEx, VT_I4, {"ShowCertType", VT_I4}) \
    M(0x3c, InitClientCert, VT_I4) \
    M(0x3d, InitClientCertByCertSN, VT_I4, {"szSN", VT_BSTR}) \
    M(0x3e, InitClientCertByCertDN, VT_I4, {"szDN", VT_BSTR}) \
    M(0x3f, InitServerCertFromStoreEx, VT_I4, {"ShowCertType", VT_I4}) \
    M(0x40, InitServerCertFromStore, VT_I4) \
    M(0x41, InitThirdCertFromStoreEx, VT_I4, {"ShowCertType", VT_I4}) \
    M(0x42, InitThirdCertFromStore, VT_I4) \
    M(0x43, InitServerCert, VT_I4, {"szSignCert", VT_BSTR}, {"szEncCert", VT_BSTR}) \
    M(0x44, InitThirdCert, VT_I4, {"szSignCert", VT_BSTR}, {"szEncCert", VT_BSTR}) \
    M(0x45, FreeEncCertArray, VT_I4) \
    M(0x46, AddEncCert, VT_I4, {"sEncCertBase64Data", VT_BSTR}) \
    M(0x47, AddEncCertFromFile, VT_I4, {"sEncCertFile", VT_BSTR}, {"IsBase64", VT_I4}) \
    M(0x48, ReadCRLFromLdap, VT_BSTR, {"szLDAPServerAddress", VT_BSTR}, {"dwPort", VT_I4}) \
    M(0x49, ReadRootCertFromLdap, VT_BSTR, {"szLDAPServerAddress", VT_BSTR}, {"dwPort", VT_I4}) \
    M(0x4a, ReadCertFromLdap, VT_BSTR, {"szCertSerialNumber", VT_BSTR}, {"szLDAPServerAddress", VT_BSTR}, {"dwPort", VT_I4}) \
    M(0x4b, ReturnCertType, VT_I4) \
    M(0x4c, ReturnCertStatus, VT_I4) \
    M(0x4d, ReturnCertTypeStr, VT_BSTR, {"CertType", VT_I4}) \
    M(0x4e, ReturnCertStatusStr, VT_BSTR, {"CertStatus", VT_I4}) \
    M(0x4f, InitCRLFile, VT_I4, {"CrlFile", VT_BSTR}) \
    M(0x50, InitCRL, VT_I4, {"CRLBase64Data", VT_BSTR}) \
    M(0x51, VerifyCRL, VT_I4, {"CRLBase64Data", VT_BSTR}, {"IsVerifyTime", VT_I4}, {"sSystemTime", VT_BSTR}) \
    M(0x52, VerifyCRL2, VT_I4, {"IsVerifyTime", VT_I4}, {"sSystemTime", VT_BSTR}) \
    M(0x53, CRLVerifyCert, VT_I4, {"nCertIndex", VT_I4}) \
    M(0x54, ExportCRL, VT_BSTR) \
    M(0x55, ExportCRLFile, VT_I4, {"CrlFile", VT_BSTR}, {"IsBase64", VT_I4}) \
    M(0x56, SymCipherInit, VT_I4, {"CipherAlgo", VT_BSTR}, {"pbKey", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x57, SymEncryptData, VT_BSTR, {"SourceData", VT_BSTR}) \
    M(0x58, SymDecryptData, VT_BSTR, {"CryptoData", VT_BSTR}) \
    M(0x59, SymEncryptFile, VT_I4, {"SourceFile", VT_BSTR}, {"EncFile", VT_BSTR}) \
    M(0x5a, SymDecryptFile, VT_I4, {"EncFile", VT_BSTR}, {"RetSourceFile", VT_BSTR}) \
    M(0x5b, SymExportKey, VT_BSTR) \
    M(0x5c, SymImportKey, VT_I4, {"KeyData", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x5d, MacData, VT_BSTR, {"sSourceData", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x5e, VerifyMacData, VT_I4, {"sSourceData", VT_BSTR}, {"sMacData", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x5f, HashData, VT_BSTR, {"sSourceData", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x60, VerifyHashData, VT_I4, {"sSourceData", VT_BSTR}, {"sHashData", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x61, HashFile, VT_BSTR, {"sSourceFile", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x62, VerifyHashFile, VT_I4, {"sSourceFile", VT_BSTR}, {"sHashData", VT_BSTR}, {"HashAlgo", VT_BSTR}) \
    M(0x63, SignHash, VT_BSTR, {"SourceData", VT_BSTR}, {"HashAlgo", VT_BSTR}, {"pPin", VT_BSTR}) \
    M(0x64, VerifySignHash, VT_I4, {"SourceData", VT_BSTR}, {"SignHashData", VT_BSTR}, {"HashAlgo", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x65, SignHashFile, VT_BSTR, {"sSourceFile", VT_BSTR}, {"HashAlgo", VT_BSTR}, {"pPin", VT_BSTR}) \
    M(0x66, VerifySignHashFile, VT_I4, {"sSourceFile", VT_BSTR}, {"SignHashData", VT_BSTR}, {"HashAlgo", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x67, SignFromHash, VT_BSTR, {"HashData", VT_BSTR}, {"HashAlgo", VT_BSTR}, {"pPin", VT_BSTR}) \
    M(0x68, VerifySignFromHash, VT_I4, {"HashData", VT_BSTR}, {"SignHashData", VT_BSTR}, {"HashAlgo", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x69, SignDataEx, VT_BSTR, {"szSrc", VT_BSTR}, {"SignAlgo", VT_BSTR}, {"IsAddSignCert", VT_I4}, {"IsAddSrcData", VT_I4}, {"szInnerOid", VT_BSTR}, {"IsAddTime", VT_I4}, {"pPin", VT_BSTR}) \
    M(0x6a, SignData, VT_BSTR, {"szSrc", VT_BSTR}) \
    M(0x6b, VerifySignEx, VT_BSTR, {"szSrc", VT_BSTR}, {"szSign", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x6c, VerifySign, VT_I4, {"szSrc", VT_BSTR}, {"szSign", VT_BSTR}) \
    M(0x6d, SignFileEx, VT_BSTR, {"szSrcFile", VT_BSTR}, {"szEvpFile", VT_BSTR}, {"SignAlgo", VT_BSTR}, {"IsAddSignCert", VT_I4}, {"IsAddTime", VT_I4}, {"pPin", VT_BSTR}) \
    M(0x6e, VerifySignFileEx, VT_BSTR, {"szEvpFile", VT_BSTR}, {"szSrcFile", VT_BSTR}, {"nSignCertIndex", VT_I4}) \
    M(0x6f, VerifySignDataToFile, VT_BSTR, {"szBase64Data", VT_BSTR}, {"szSrcFile", VT_BSTR}, {"nSignCertIndex", VT_I4}) \
    M(0x70, ReturnSignerCertData, VT_BSTR) \
    M(0x71, ReturnSignerCertSN, VT_BSTR, {"pbBase64SignedMessage", VT_BSTR}) \
    M(0x72, ReturnSigningTime, VT_BSTR, {"pbBase64SignedMessage", VT_BSTR}) \
    M(0x73, EncryptDataEx, VT_BSTR, {"szSrc", VT_BSTR}, {"EncType", VT_I4}, {"EncryptAlgo", VT_BSTR}) \
    M(0x74, EncryptData, VT_BSTR, {"szSrc", VT_BSTR}, {"EncType", VT_I4}) \
    M(0x75, DecryptData, VT_BSTR, {"szEnc", VT_BSTR}) \
    M(0x76, DecryptDataEx, VT_BSTR, {"szEnc", VT_BSTR}, {"IsReturnBase64", VT_I4}) \
    M(0x77, EncryptFileEx, VT_BSTR, {"szSrcFile", VT_BSTR}, {"szEvpFile", VT_BSTR}, {"lEncType", VT_I4}, {"EncryptAlgo", VT_BSTR}) \
    M(0x78, DecryptFile, VT_BSTR, {"szEvpFile", VT_BSTR}, {"szSrcFile", VT_BSTR}) \
    M(0x79, DecryptDataToFile, VT_BSTR, {"szBase64Data", VT_BSTR}, {"szSrcFile", VT_BSTR}) \
    M(0x7a, SignEnvDataEx, VT_BSTR, {"szSrc", VT_BSTR}, {"nEncCertType", VT_I4}, {"SignAlgo", VT_BSTR}, {"EncryptAlgo", VT_BSTR}, {"IsAddSignCert", VT_I4}, {"IsAddTime", VT_I4}, {"pPin", VT_BSTR}) \
    M(0x7b, SignEnvData, VT_BSTR, {"szSrc", VT_BSTR}) \
    M(0x7c, VfyDecDataEx, VT_BSTR, {"szEnc", VT_BSTR}, {"nSignCertIndex", VT_I4}) \
    M(0x7d, VfyDecData, VT_BSTR, {"szEnc", VT_BSTR}) \
    M(0x7e, SignEncFileEx, VT_BSTR, {"szSrcFile", VT_BSTR}, {"szEvpFile", VT_BSTR}, {"EncType", VT_I4}, {"SignAlgo", VT_BSTR}, {"EncryptAlgo", VT_BSTR}, {"IsAddSignCert", VT_I4}, {"IsAddTime", VT_I4}, {"pPin", VT_BSTR}) \
    M(0x7f, SignEncFile, VT_BSTR, {"szSrcFile", VT_BSTR}, {"szEvpFile", VT_BSTR}) \
    M(0x80, VfyDecFileEx, VT_BSTR, {"szEvpFile", VT_BSTR}, {"szSrcFile", VT_BSTR}, {"nSignCertIndex", VT_I4}) \
    M(0x81, VfyDecFile, VT_BSTR, {"szEvpFile", VT_BSTR}, {"szSrcFile", VT_BSTR}) \
    M(0x82, VfyDecDataToFileEx, VT_BSTR, {"szBase64Data", VT_BSTR}, {"szSrcFile", VT_BSTR}, {"nSignCertIndex", VT_I4}) \
    M(0x83, RSAEncryptData, VT_BSTR, {"SourceData", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x84, RSADecryptData, VT_BSTR, {"CryptoData", VT_BSTR}, {"nCertIndex", VT_I4}) \
    M(0x85, RequestTimeStamp, VT_I4, {"sUrl", VT_BSTR}, {"sData", VT_BSTR}, {"szHashAlgorithmOID", VT_BSTR}) \
    M(0x86, GetTimeStampVersion, VT_BSTR) \
    M(0x87, GetTimeStampTimeStr, VT_BSTR) \
    M(0x88, GetTimeStampSerialNumber, VT_BSTR) \
    M(0x89, GetTimeStampMessageImprint, VT_BSTR) \
    M(0x8a, GetTimeStampToken, VT_BSTR) \
    M(0x8b, GetTimeStampSrcHash, VT_BSTR) \
    M(0x8c, GetTimeStampSrcAlgo, VT_BSTR) \
    M(0x8d, ViewTimeStampCertWnd, VT_I4) \
    M(0x8e, BinToBase64, VT_BSTR, {"sSource", VT_BSTR}, {"SourceLen", VT_I4}, {"IsCert", VT_I4}) \
    M(0x8f, Base64ToBin, VT_BSTR, {"sEncoded", VT_BSTR}, {"EncodedLen", VT_I4}, {"IsCert", VT_I4}) \
    M(0x90, BinToBase64File, VT_I4, {"sBinFile", VT_BSTR}, {"sBase64File", VT_BSTR}) \
    M(0x91, Base64ToBinFile, VT_I4, {"sBase64File", VT_BSTR}, {"sBinFile", VT_BSTR}) \
    M(0x92, GetVersion, VT_BSTR) \
    M(0x93, GenUUID, VT_BSTR, {"iRetType", VT_I4}) \
    M(0x94, CryptGenRandom, VT_BSTR, {"iRandLen", VT_I4}) \
    M(0x95, ReadDataLength, VT_I4) \
    M(0x96, SetShowError, VT_EMPTY, {"lValue", VT_I4}) \
    M(0x97, SetValidCertTime, VT_EMPTY, {"lValue", VT_I4}) \
    M(0x98, VerifyRunPD, VT_I4, {"pd", VT_BSTR}) \
    M(0x99, SetRDNType, VT_EMPTY, {"Value", VT_I4}) \
    M(0x9a, StringToByteLength, VT_I4, {"inputStr", VT_BSTR}) \
    M(0x9b, StringToUnicodeLength, VT_I4, {"inputStr", VT_BSTR}) \
    M(0x9c, SetCompareCertMatureDays, VT_EMPTY, {"nDays", VT_I4}) \
    M(0x9d, CanShowStatus, VT_EMPTY, {"bValue", VT_I4}) \
    M(0x9e, SetShowStatusInfo, VT_EMPTY, {"sValue", VT_BSTR}) \
    M(0x9f, InitRootCert, VT_I4, {"RootCertCode", VT_BSTR}) \
    M(0xa0, InitRootCertFile, VT_I4, {"RootCertFile", VT_BSTR}) \
    M(0xa1, InitRootCertFromSystem, VT_I4, {"sCertInfo", VT_BSTR}, {"InfoType", VT_I4}) \
    M(0xa2, RootCertCount, VT_I4) \
    M(0xa3, RootCertData, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0xa4, RootCertWnd, VT_I4, {"nCertIndex", VT_I4}) \
    M(0xa5, RootCertSelect, VT_I4, {"nCertIndex", VT_I4}) \
    M(0xa6, RootCertParse, VT_BSTR, {"nCertIndex", VT_I4}) \
    M(0xa7, GetUserCertList, VT_BSTR, {"ShowCertType", VT_I4}) \
    M(0xa8, CertListCount, VT_I4, {"sList", VT_BSTR}) \
    M(0xa9, CertListParse, VT_BSTR, {"sList", VT_BSTR}, {"nIndex", VT_I4}) \
    M(0xaa, CertInfoParse, VT_BSTR, {"sCert", VT_BSTR}, {"nFlag", VT_I4})

}  // namespace cryptoctl
