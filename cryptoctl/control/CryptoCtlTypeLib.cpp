// The type library CRYPTOCTLLib 3.1: the dispatch interface _Dcryptoctl (a dispatch map: its
// members return their values), the event interface _DcryptoctlEvents and the coclass. Every
// member of the list in CryptoCtlInterface.h is declared with its dispatch id and types; the ones
// the control has not built yet answer E_NOTIMPL.
#include <olectl.h>

#include <map>
#include <string>

#include "cryptoctlCtrl.h"

using namespace vort::com;

namespace cryptoctl {

namespace {

HRESULT NotBuilt(void*, VARIANT*, const MethodInfo&, VARIANT*) { return E_NOTIMPL; }

MethodInfo Declare(const char* name, DISPID id, VARTYPE result, std::initializer_list<ParamSpec> params) {
    MethodInfo m;
    m.name = name;
    m.id = id;
    m.kind = INVOKE_FUNC;
    for (const ParamSpec& p : params) m.params.push_back({p.name, p.vt, PARAMFLAG_FIN});
    if (result != VT_EMPTY) m.params.push_back({"", result, static_cast<USHORT>(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)});
    m.invoke = &NotBuilt;
    return m;
}

// The members built so far, by name: each bound with the parameter names and types of its entry.
using Binder = MethodInfo (*)(const char* name, DISPID id, std::initializer_list<ParamSpec> params, VARTYPE result);
const std::map<std::string, Binder>& Built() {
    using C = CcryptoctlCtrl;
    static const std::map<std::string, Binder> built = {
        {"GetVersion", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::GetVersion>(n, id, p, r);
         }},
        {"ReadDataLength", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::ReadDataLength>(n, id, p, r);
         }},
        {"SetShowError", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::SetShowError>(n, id, p, r);
         }},
        {"SetValidCertTime", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::SetValidCertTime>(n, id, p, r);
         }},
        {"VerifyRunPD", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::VerifyRunPD>(n, id, p, r);
         }},
        {"SetCompareCertMatureDays", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::SetCompareCertMatureDays>(n, id, p, r);
         }},
        {"CanShowStatus", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::CanShowStatus>(n, id, p, r);
         }},
        {"SetShowStatusInfo", [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) {
             return DispFunc<&C::SetShowStatusInfo>(n, id, p, r);
         }},
#define CRYPTOCTL_BIND(name)                                                                   \
    {#name, [](const char* n, DISPID id, std::initializer_list<ParamSpec> p, VARTYPE r) { \
         return DispFunc<&C::name>(n, id, p, r);                                              \
     }},
        // Digests, MACs, raw signatures and signed messages; the Base64 file converters.
        CRYPTOCTL_BIND(MacData) CRYPTOCTL_BIND(VerifyMacData) CRYPTOCTL_BIND(HashData) CRYPTOCTL_BIND(VerifyHashData)
        CRYPTOCTL_BIND(HashFile) CRYPTOCTL_BIND(VerifyHashFile) CRYPTOCTL_BIND(SignHash) CRYPTOCTL_BIND(VerifySignHash)
        CRYPTOCTL_BIND(SignHashFile) CRYPTOCTL_BIND(VerifySignHashFile) CRYPTOCTL_BIND(SignFromHash)
        CRYPTOCTL_BIND(VerifySignFromHash) CRYPTOCTL_BIND(SignDataEx) CRYPTOCTL_BIND(SignData)
        CRYPTOCTL_BIND(VerifySignEx) CRYPTOCTL_BIND(VerifySign) CRYPTOCTL_BIND(ReturnSignerCertSN)
        CRYPTOCTL_BIND(ReturnSigningTime) CRYPTOCTL_BIND(BinToBase64File) CRYPTOCTL_BIND(Base64ToBinFile)
        // Certificate information, set-up, the root list, list texts and CRLs.
        CRYPTOCTL_BIND(ReadCertSN) CRYPTOCTL_BIND(ReadCertCN) CRYPTOCTL_BIND(ReadCertDN) CRYPTOCTL_BIND(ReadCertDNHash)
        CRYPTOCTL_BIND(ReadCertIssuer) CRYPTOCTL_BIND(ReadCert) CRYPTOCTL_BIND(ReadCertDN_OU) CRYPTOCTL_BIND(ReadCertDN_OUa)
        CRYPTOCTL_BIND(ReadCertDN_OUi) CRYPTOCTL_BIND(ReadCertDN_O) CRYPTOCTL_BIND(ReadCertDN_L) CRYPTOCTL_BIND(ReadCertDN_S)
        CRYPTOCTL_BIND(ReadCertDN_C) CRYPTOCTL_BIND(ReadCertDN_E) CRYPTOCTL_BIND(ReadCertExtension)
        CRYPTOCTL_BIND(ReadCertExtensionCount) CRYPTOCTL_BIND(ReadCertExtensionOID) CRYPTOCTL_BIND(ReadCertExtensionValue)
        CRYPTOCTL_BIND(ReadCertBeginValidityTime) CRYPTOCTL_BIND(ReadCertEndValidityTime)
        CRYPTOCTL_BIND(ReadCertBeginValidityTimeDate) CRYPTOCTL_BIND(ReadCertEndValidityTimeDate)
        CRYPTOCTL_BIND(ReadCertUsage) CRYPTOCTL_BIND(ReadCertUsageStr) CRYPTOCTL_BIND(ReadCertProviderName)
        CRYPTOCTL_BIND(CompareCertProviderName) CRYPTOCTL_BIND(ReadCertIssuerKeyID) CRYPTOCTL_BIND(ReadCertSubjectKeyID)
        CRYPTOCTL_BIND(AppendCompareExtendOid) CRYPTOCTL_BIND(ReadCertTimeCount) CRYPTOCTL_BIND(ReadCertTimeDiffer)
        CRYPTOCTL_BIND(ViewCertWnd) CRYPTOCTL_BIND(CertInitStatus) CRYPTOCTL_BIND(SetRDNType)
        CRYPTOCTL_BIND(EnumClientCertEx) CRYPTOCTL_BIND(EnumClientCert) CRYPTOCTL_BIND(InitClientCertEx)
        CRYPTOCTL_BIND(InitClientCert) CRYPTOCTL_BIND(InitClientCertByCertSN) CRYPTOCTL_BIND(InitClientCertByCertDN)
        CRYPTOCTL_BIND(InitServerCertFromStoreEx) CRYPTOCTL_BIND(InitServerCertFromStore)
        CRYPTOCTL_BIND(InitThirdCertFromStoreEx) CRYPTOCTL_BIND(InitThirdCertFromStore) CRYPTOCTL_BIND(InitServerCert)
        CRYPTOCTL_BIND(InitThirdCert) CRYPTOCTL_BIND(FreeEncCertArray) CRYPTOCTL_BIND(AddEncCert)
        CRYPTOCTL_BIND(AddEncCertFromFile) CRYPTOCTL_BIND(InitCRLFile) CRYPTOCTL_BIND(InitCRL) CRYPTOCTL_BIND(VerifyCRL)
        CRYPTOCTL_BIND(VerifyCRL2) CRYPTOCTL_BIND(CRLVerifyCert) CRYPTOCTL_BIND(ExportCRL) CRYPTOCTL_BIND(ExportCRLFile)
        CRYPTOCTL_BIND(InitRootCert) CRYPTOCTL_BIND(InitRootCertFile) CRYPTOCTL_BIND(InitRootCertFromSystem)
        CRYPTOCTL_BIND(RootCertCount) CRYPTOCTL_BIND(RootCertData) CRYPTOCTL_BIND(RootCertWnd) CRYPTOCTL_BIND(RootCertSelect)
        CRYPTOCTL_BIND(RootCertParse) CRYPTOCTL_BIND(GetUserCertList) CRYPTOCTL_BIND(CertListCount)
        CRYPTOCTL_BIND(CertListParse) CRYPTOCTL_BIND(CertInfoParse)
        // The directory fetches and the directory values.
        CRYPTOCTL_BIND(ReadCRLFromLdap) CRYPTOCTL_BIND(ReadRootCertFromLdap) CRYPTOCTL_BIND(ReadCertFromLdap)
        CRYPTOCTL_BIND(ReturnCertType) CRYPTOCTL_BIND(ReturnCertStatus) CRYPTOCTL_BIND(ReturnCertTypeStr)
        CRYPTOCTL_BIND(ReturnCertStatusStr)
        // Time stamps and the file forms of signing.
        CRYPTOCTL_BIND(RequestTimeStamp) CRYPTOCTL_BIND(GetTimeStampVersion) CRYPTOCTL_BIND(GetTimeStampTimeStr)
        CRYPTOCTL_BIND(GetTimeStampSerialNumber) CRYPTOCTL_BIND(GetTimeStampMessageImprint)
        CRYPTOCTL_BIND(GetTimeStampToken) CRYPTOCTL_BIND(GetTimeStampSrcHash) CRYPTOCTL_BIND(GetTimeStampSrcAlgo)
        CRYPTOCTL_BIND(ViewTimeStampCertWnd) CRYPTOCTL_BIND(SignFileEx) CRYPTOCTL_BIND(VerifySignFileEx)
        CRYPTOCTL_BIND(VerifySignDataToFile)
        // Symmetric keys and raw RSA, Base64 of texts, UUIDs, random values and text lengths.
        CRYPTOCTL_BIND(SymCipherInit) CRYPTOCTL_BIND(SymEncryptData) CRYPTOCTL_BIND(SymDecryptData)
        CRYPTOCTL_BIND(SymEncryptFile) CRYPTOCTL_BIND(SymDecryptFile) CRYPTOCTL_BIND(SymExportKey)
        CRYPTOCTL_BIND(SymImportKey) CRYPTOCTL_BIND(RSAEncryptData) CRYPTOCTL_BIND(RSADecryptData)
        CRYPTOCTL_BIND(BinToBase64) CRYPTOCTL_BIND(Base64ToBin) CRYPTOCTL_BIND(GenUUID) CRYPTOCTL_BIND(CryptGenRandom)
        CRYPTOCTL_BIND(StringToByteLength) CRYPTOCTL_BIND(StringToUnicodeLength)
        // Envelopes and sign-and-envelope.
        CRYPTOCTL_BIND(EncryptDataEx) CRYPTOCTL_BIND(EncryptData) CRYPTOCTL_BIND(DecryptData)
        CRYPTOCTL_BIND(DecryptDataEx) CRYPTOCTL_BIND(EncryptFileEx) CRYPTOCTL_BIND(DecryptFile)
        CRYPTOCTL_BIND(DecryptDataToFile) CRYPTOCTL_BIND(ReturnSignerCertData) CRYPTOCTL_BIND(SignEnvDataEx)
        CRYPTOCTL_BIND(SignEnvData) CRYPTOCTL_BIND(VfyDecDataEx) CRYPTOCTL_BIND(VfyDecData) CRYPTOCTL_BIND(SignEncFileEx)
        CRYPTOCTL_BIND(SignEncFile) CRYPTOCTL_BIND(VfyDecFileEx) CRYPTOCTL_BIND(VfyDecFile)
        CRYPTOCTL_BIND(VfyDecDataToFileEx)
#undef CRYPTOCTL_BIND
    };
    return built;
}

MethodInfo Member(const char* name, DISPID id, VARTYPE result, std::initializer_list<ParamSpec> params) {
    auto it = Built().find(name);
    return it != Built().end() ? it->second(name, id, params, result) : Declare(name, id, result, params);
}

InterfaceInfo DispatchInterface() {
    using C = CcryptoctlCtrl;
    InterfaceInfo i{"_Dcryptoctl", DIID__Dcryptoctl, false, {}};
    auto& m = i.methods;
    // Properties 1 to 12 are read-only: a write is refused with CTL_E_SETNOTSUPPORTED.
    auto readOnly = [&m](MethodInfo get) {
        m.push_back(get);
        m.push_back(SetNotSupported(get.name.c_str(), get.id, get.params.back().vt));
    };
    readOnly(DispGet<&C::GetErrorCode>("ErrorCode", kErrorCode, VT_I4));
    readOnly(DispGet<&C::GetErrorMessage>("ErrorMessage", kErrorMessage, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertSN>("ClientSignCertSN", kClientSignCertSN, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertCN>("ClientSignCertCN", kClientSignCertCN, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertDN>("ClientSignCertDN", kClientSignCertDN, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCertIssuer>("ClientSignCertIssuer", kClientSignCertIssuer, VT_BSTR));
    readOnly(DispGet<&C::GetClientSignCert>("ClientSignCert", kClientSignCert, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCert>("ClientEncCert", kClientEncCert, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertSN>("ClientEncCertSN", kClientEncCertSN, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertCN>("ClientEncCertCN", kClientEncCertCN, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertDN>("ClientEncCertDN", kClientEncCertDN, VT_BSTR));
    readOnly(DispGet<&C::GetClientEncCertIssuer>("ClientEncCertIssuer", kClientEncCertIssuer, VT_BSTR));
#define CRYPTOCTL_PROPERTY(name, type)                                  \
    m.push_back(DispGet<&C::Get##name>(#name, k##name, type)); \
    m.push_back(DispSet<&C::Set##name>(#name, k##name, type));
    CRYPTOCTL_PROPERTY(ConfirmWriteFile, VT_I4)
    CRYPTOCTL_PROPERTY(OnlyOneConfirmWriteFile, VT_I4)
    CRYPTOCTL_PROPERTY(DNHashType, VT_I4)
    CRYPTOCTL_PROPERTY(InputDataType, VT_I4)
    CRYPTOCTL_PROPERTY(OutputDataType, VT_I4)
    CRYPTOCTL_PROPERTY(FilterCertCN, VT_BSTR)
    CRYPTOCTL_PROPERTY(FilterCertEMail, VT_BSTR)
    CRYPTOCTL_PROPERTY(UseDefaultCSP, VT_I4)
    CRYPTOCTL_PROPERTY(AsyncOper, VT_BOOL)
    CRYPTOCTL_PROPERTY(SubjectIdentifierType, VT_I4)
    CRYPTOCTL_PROPERTY(UserPin, VT_BSTR)
#undef CRYPTOCTL_PROPERTY
    m.push_back(DispFunc<&C::AboutBox>("AboutBox", DISPID_ABOUTBOX));
#define CRYPTOCTL_MEMBER(id, name, result, ...) m.push_back(Member(#name, id, result, {__VA_ARGS__}));
    CRYPTOCTL_METHODS(CRYPTOCTL_MEMBER)
#undef CRYPTOCTL_MEMBER
    return i;
}

InterfaceInfo EventInterface() {
    MethodInfo end;
    end.name = "AsyncThreadEnd";
    end.id = kAsyncThreadEnd;
    end.params = {{"nOperNumber", VT_I4}, {"nErrorCode", VT_I4}, {"sErrorMsg", VT_BSTR}};
    return InterfaceInfo{"_DcryptoctlEvents", DIID__DcryptoctlEvents, false, {end}};
}

}  // namespace

const TypeLibInfo& CryptoCtlTypeLib() {
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "CRYPTOCTLLib";
        l.libid = LIBID_CRYPTOCTLLib;
        l.major = kTypeLibMajor;
        l.minor = kTypeLibMinor;
        l.lcid = 1033;
        l.interfaces = {DispatchInterface(), EventInterface()};
        l.coclasses = {{"cryptoctl", CLSID_cryptoctl, DIID__Dcryptoctl, DIID__DcryptoctlEvents}};
        return l;
    }();
    return lib;
}

}  // namespace cryptoctl
