// The type library keyctlLib 1.0: the nine interfaces with their DISPIDs and the ten coclasses.
#include "KeyCtlTypeLib.h"

#include "vort/com/Server.h"

using namespace vort::com;

namespace keyctl {

namespace {

// A member whose parameters the binding cannot carry (memory pointers): declared for the type
// information; a call through IDispatch is not offered.
HRESULT NotByDispatch(void*, VARIANT*, const MethodInfo&, VARIANT*) { return E_NOTIMPL; }

// Written by hand instead of through Func, because the two buffers are raw byte pointers. They are
// described as VT_BYREF | VT_UI1, which is 0x4000 | 0x11 = 0x4011: the address of one byte, with
// nothing in the type about the length. The length travels in inputLen and outputLen. The latter
// is marked both in and out, so the caller is expected to set it before the call and read it
// after. DISPID 3 fits between MRBase64Encode (2) and Sm2Hash (4).
MethodInfo MRBase64DecodeInfo() {
    MethodInfo m;
    m.name = "MRBase64Decode";
    m.id = 3;
    m.params = {{"input", static_cast<VARTYPE>(VT_BYREF | VT_UI1), PARAMFLAG_FIN},
                {"inputLen", VT_I4, PARAMFLAG_FIN},
                {"output", static_cast<VARTYPE>(VT_BYREF | VT_UI1), PARAMFLAG_FOUT},
                {"outputLen", static_cast<VARTYPE>(VT_BYREF | VT_I4), static_cast<USHORT>(PARAMFLAG_FIN | PARAMFLAG_FOUT)}};
    // With this handler a call through IDispatch ends in E_NOTIMPL and the pointers are not
    // touched. Callers that use the vtable do not pass through here.
    m.invoke = &NotByDispatch;
    return m;
}

// Each row ties a C++ member to its script name and DISPID. The member is a template argument, so
// a misspelt member fails to compile, but the string and the number are not checked against it.
// The names in braces cover the inputs and leave out the last pointer, which is the return value:
// GetCertExt2 has three C++ parameters and two names here. Callers may have the DISPIDs compiled
// in, so a new member should take a new number and existing ones should stay.
InterfaceInfo CertInterface() {
    using I = ICert;
    return {"ICert",
            IID_ICert,
            true,
            {
                Func<&I::SetCert>("SetCert", 1, {{"szCertBase64"}}),
                PropGet<&I::get_IsValidCert>("IsValidCert", 2),
                PropGet<&I::get_CertType>("CertType", 3),
                PropGet<&I::get_CertSN>("CertSN", 4),
                PropGet<&I::get_CertOuI>("CertOuI", 5),
                PropGet<&I::get_CertOuA>("CertOuA", 6),
                PropGet<&I::get_CertCN>("CertCN", 7),
                PropGet<&I::get_CertOu>("CertOu", 8),
                PropGet<&I::get_CertSubject>("CertSubject", 9),
                PropGet<&I::get_CertIssuerSubject>("CertIssuerSubject", 10),
                PropGet<&I::get_CertNotBefore>("CertNotBefore", 11),
                PropGet<&I::get_CertNotAfter>("CertNotAfter", 12),
                PropGet<&I::get_CertPubKey>("CertPubKey", 13),
                PropGet<&I::get_Body>("Body", 14),
                PropGet<&I::get_CertAlgType>("CertAlgType", 15),
                Func<&I::GetCertExt>("GetCertExt", 16, {{"szExtIOD"}}),
                PropGet<&I::get_CertUsage>("CertUsage", 17),
                Func<&I::GetCertExt2>("GetCertExt2", 18, {{"szExtIOD"}, {"offset"}}),
            }};
}

// DISPID 2 is not used: EnumKeyStore has 1 and the next row has 3. Closing the gap would renumber
// the members after it and misdirect callers that stored the numbers. InitClientByDN shows how the
// names are counted, with five C++ parameters, four names and the LONG pointer ret left out. The
// spelling ketstore is part of the published type information, and a caller that passes arguments
// by name has to use it.
InterfaceInfo KeyManagerInterface() {
    using I = IKeyManager;
    return {"IKeyManager",
            IID_IKeyManager,
            true,
            {
                Func<&I::EnumKeyStore>("EnumKeyStore", 1),
                Func<&I::GetSelectedCert>("GetSelectedCert", 3, {{"vi"}}),
                Func<&I::ShowCertsDlg>("ShowCertsDlg", 4, {{"lAlg"}, {"SigEnc"}}),
                Func<&I::GetCert>("GetCert", 5, {{"nIndex"}}),
                Func<&I::GetCertCount>("GetCertCount", 6),
                Func<&I::InitKeyStoreByIndex>("InitKeyStoreByIndex", 7, {{"nIndex"}, {"vi"}}),
                Func<&I::Test>("Test", 8),
                Func<&I::InitKeyStore>("InitKeyStore", 9, {{"para1"}}),
                Func<&I::InitSealStore>("InitSealStore", 10, {{"para1"}}),
                Func<&I::InitWebSealStore>("InitWebSealStore", 11, {{"szWebUrl"}, {"pWebSealDispatch"}}),
                Func<&I::GetDlgSelId>("GetDlgSelId", 12),
                Func<&I::InitSealArrByIndex>("InitSealArrByIndex", 13, {{"nIndex"}, {"vi"}}),
                Func<&I::HideCertInDialog>("HideCertInDialog", 14, {{"szCertBody"}}),
                Func<&I::InitClientByDN>("InitClientByDN", 15,
                                         {{"cert_dn"}, {"cert_Issuer"}, {"sigOrenc"}, {"ketstore"}}),
                Func<&I::InitClientCertBySN>("InitClientCertBySN", 16, {{"cert_sn"}, {"cert_Issuer"}, {"ketstore"}}),
            }};
}

// KeyExist is the one row that states its return type. VARIANT_BOOL is a typedef of short, so C++
// cannot tell it from a 16-bit integer, and the type taken from the signature alone could not be
// VT_BOOL. Stating it lets scripts receive a Boolean instead of the number -1. AddEncCert and
// SetPasswordEncode have no return value, so the name given there covers the method's whole
// parameter list. SM2VerifyDataB64 has five parameters and four names, in the order of the
// signature.
InterfaceInfo KeyStoreInterface() {
    using I = IKeyStore;
    return {"IKeyStore",
            IID_IKeyStore,
            true,
            {
                Func<&I::Init>("Init", 1, {{"cspName"}, {"Cert"}}),
                Func<&I::SignData>("SignData", 2, {{"bfSrc"}}),
                Func<&I::GetSignData>("GetSignData", 3),
                Func<&I::GetCertBase64>("GetCertBase64", 4),
                Func<&I::IsValid>("IsValid", 5),
                Func<&I::SetWorkPin>("SetWorkPin", 6, {{"sPin"}}),
                Func<&I::SignDataBase64>("SignDataBase64", 7, {{"bfBase64"}}),
                Func<&I::SM2VerifySignFileEx>("SM2VerifySignFileEx", 8, {{"szEvpFile"}, {"szSrcFile"}}),
                Func<&I::SM2VfyDecFileEx>("SM2VfyDecFileEx", 9, {{"szEvpFile"}, {"szSrcFile"}}),
                Func<&I::SM2SignEncData>("SM2SignEncData", 10, {{"sourceData"}, {"encCert"}}),
                Func<&I::SM2VfyDecData>("SM2VfyDecData", 11, {{"envelopedData"}}),
                Func<&I::SM2SignFileEx>("SM2SignFileEx", 12, {{"inputFile"}, {"outputFile"}}),
                Func<&I::SM2EncSignFileEx>("SM2EncSignFileEx", 13, {{"inputFile"}, {"outputFile"}, {"encCert"}}),
                Func<&I::SM2SignDataStr>("SM2SignDataStr", 14, {{"inputStr"}}),
                Func<&I::SM2VfySignDataStr>("SM2VfySignDataStr", 15, {{"inputStr"}}),
                Func<&I::nativeSign>("nativeSign", 16, {{"szBase64"}, {"szAlgID"}}),
                Func<&I::KeyExist>("KeyExist", 17, {}, VT_BOOL),
                Func<&I::SignDataOpt>("SignDataOpt", 18, {{"input"}, {"opt"}}),
                Func<&I::DecryptASym>("DecryptASym", 19, {{"szSrcBase64"}}),
                Func<&I::GetDecryptResult>("GetDecryptResult", 20),
                Func<&I::SM2VerifyDataB64>("SM2VerifyDataB64", 21,
                                           {{"szSrcDataB64"}, {"srcDataLen"}, {"szSignData"}, {"szCertPem"}}),
                Func<&I::AddEncCert>("AddEncCert", 22, {{"Cert"}}),
                Func<&I::GetPasswordEncode>("GetPasswordEncode", 23),
                Func<&I::SetPasswordEncode>("SetPasswordEncode", 24, {{"str"}}),
                Func<&I::GetKeySN>("GetKeySN", 25),
                Func<&I::VerifyData>("VerifyData", 26, {{"text"}, {"sigdata"}, {"certBase64"}, {"opt"}}),
                Func<&I::VerifyDataMessage>("VerifyDataMessage", 27, {{"sigmessageb64"}}),
                Func<&I::SignDataEx>("SignDataEx", 28, {{"input"}}),
                Func<&I::VerifyDataEx>("VerifyDataEx", 29, {{"text"}, {"sigdata"}, {"certBase64"}, {"opt"}}),
                Func<&I::ExtEncDataByPubkey>("ExtEncDataByPubkey", 30, {{"input"}, {"Cert"}, {"inputLen"}}),
                Func<&I::GetExtEncResult>("GetExtEncResult", 31),
                Func<&I::SM2DecryptASym>("SM2DecryptASym", 32, {{"input"}}),
                Func<&I::GetDecB64>("GetDecB64", 33),
                Func<&I::GetEncCert>("GetEncCert", 34),
                Func<&I::SealSign>("SealSign", 35, {{"eseal"}, {"timeOrtsaurl"}, {"dataSrc"}, {"userstr"}, {"opt"}}),
                Func<&I::SignWithOpt>("SignWithOpt", 36, {{"szSrc"}, {"lOpt"}, {"szOpt"}}),
            }};
}

// GetSeal names iSeal as an input: the caller supplies the object, and the LONG result is what
// comes back. The string "GetUserName" is the name scripts use and stays as written, even where
// the windows.h macro of that name changes the C++ member on the same row.
InterfaceInfo SealArrayInterface() {
    using I = ICSealArray;
    return {"ICSealArray",
            IID_ICSealArray,
            true,
            {
                Func<&I::ReadSeal>("ReadSeal", 1, {{"cspName"}, {"certBody"}}),
                Func<&I::SealProvider>("SealProvider", 2),
                Func<&I::GetUserName>("GetUserName", 3),
                Func<&I::GetSealCount>("GetSealCount", 4),
                Func<&I::GetSeal>("GetSeal", 5, {{"nIndex"}, {"iSeal"}}),
                Func<&I::ReadWebSeal>("ReadWebSeal", 6, {{"cspName"}, {"certBody"}, {"szWebUrl"}}),
                Func<&I::SetSealOptions>("SetSealOptions", 7, {{"strOptions"}}),
            }};
}

// GetPicTest is registered with PropGet and its neighbours with Func, so it is a property read
// while GetPic and GetName are method calls. Changing a row from one to the other alters the
// invoke kind in the type information, and early-bound callers would then ask for the wrong kind.
InterfaceInfo SealInterface() {
    using I = ICSeal;
    return {"ICSeal",
            IID_ICSeal,
            true,
            {
                Func<&I::setPic>("setPic", 1, {{"sPicBase64"}}),
                Func<&I::setName>("setName", 2, {{"sName"}}),
                Func<&I::GetPic>("GetPic", 3),
                Func<&I::GetName>("GetName", 4),
                PropGet<&I::get_GetPicTest>("GetPicTest", 5),
                Func<&I::setSealEntity>("setSealEntity", 6, {{"input"}}),
                Func<&I::GetSealEntity>("GetSealEntity", 7),
            }};
}

// The DISPIDs start at 2, so a member's number is its place in the list plus one: MRBase64Encode
// is first with 2, and MRUrlEncode is tenth with 11. The hand-made MRBase64Decode entry sits
// second to keep the rows in the order of KEYCTL_IUTIL. MRBase64Encode and Sm2Hash take their
// input as a VARIANT, so its type is known only at run time, unlike the BSTR inputs of the other
// rows.
InterfaceInfo UtilInterface() {
    using I = IUtil;
    return {"IUtil",
            IID_IUtil,
            true,
            {
                Func<&I::MRBase64Encode>("MRBase64Encode", 2, {{"input"}}),
                MRBase64DecodeInfo(),
                Func<&I::Sm2Hash>("Sm2Hash", 4, {{"input"}, {"Cert"}}),
                Func<&I::MakeDerFmt>("MakeDerFmt", 5, {{"input"}}),
                Func<&I::Sm3Hash>("Sm3Hash", 6, {{"input"}}),
                Func<&I::UrlEncode>("UrlEncode", 7, {{"bfSrc"}}),
                Func<&I::ParseSealInfo>("ParseSealInfo", 8, {{"input"}}),
                Func<&I::ParseSignSeal>("ParseSignSeal", 9, {{"input"}}),
                Func<&I::ParseTimeStampInterface>("ParseTimeStampInterface", 10, {{"input"}}),
                Func<&I::MRUrlEncode>("MRUrlEncode", 11, {{"input"}, {"fmt"}}),
            }};
}

// ReqUploadMedRecord lists eight names for nine C++ parameters, the ninth being the LONG result.
// They must keep the order of the signature: since the eight are the same type, a swapped pair of
// names would still compile and would mislabel the arguments for callers that read the type
// information. ReqVerifySig (5) and ReqVerifySign (20) are separate members with their own
// argument lists.
InterfaceInfo GateOperInterface() {
    using I = IGateOper;
    return {"IGateOper",
            IID_IGateOper,
            true,
            {
                Func<&I::SetTimeout>("SetTimeout", 1, {{"msMaxWait"}}),
                Func<&I::SetURL>("SetURL", 2, {{"szUrl"}}),
                Func<&I::ReqSM2Sign>("ReqSM2Sign", 3, {{"szSrc"}, {"nFmt"}}),
                Func<&I::ReqCertLogin>("ReqCertLogin", 4, {{"KeyStore"}, {"szApp"}}),
                Func<&I::ReqVerifySig>("ReqVerifySig", 5, {{"sig"}, {"szSrc"}, {"nFmt"}, {"szCert"}}),
                Func<&I::GetLastSvrSig>("GetLastSvrSig", 6),
                Func<&I::GetLastSvrCert>("GetLastSvrCert", 7),
                Func<&I::GetLastSvrTS>("GetLastSvrTS", 8),
                Func<&I::GetLastErrText>("GetLastErrText", 9),
                Func<&I::GetToken>("GetToken", 10),
                Func<&I::ReqUploadMedRecord>("ReqUploadMedRecord", 11,
                                             {{"szApp"}, {"appid"}, {"docid"}, {"docname"}, {"textinfo"},
                                              {"SignData"}, {"signcert"}, {"signdate"}}),
                Func<&I::GetSvrStorageSerial>("GetSvrStorageSerial", 12),
                Func<&I::GetSvrStorageId>("GetSvrStorageId", 13),
                Func<&I::GetSvrStorageTime>("GetSvrStorageTime", 14),
                Func<&I::GetSvrStorageSig>("GetSvrStorageSig", 15),
                Func<&I::GetSvrStoreCert>("GetSvrStoreCert", 16),
                Func<&I::GetClicert>("GetClicert", 17),
                Func<&I::GetClisig>("GetClisig", 18),
                Func<&I::GetSvrStorageTimestamp>("GetSvrStorageTimestamp", 19),
                Func<&I::ReqVerifySign>("ReqVerifySign", 20, {{"input"}, {"signRet"}, {"signcert"}}),
            }};
}

// The DISPIDs run from 1 to 8 in list order. The argument name nDro of GetDriverVersion matches
// the header, and since it is published with the type information, renaming it would affect
// callers that pass arguments by name.
InterfaceInfo KeyDetectorInterface() {
    using I = IKeyDetector;
    return {"IKeyDetector",
            IID_IKeyDetector,
            true,
            {
                Func<&I::EnumUKey>("EnumUKey", 1),
                Func<&I::GetDrvNum>("GetDrvNum", 2, {{"nIdx"}}),
                Func<&I::CheckDriver>("CheckDriver", 3, {{"nDrv"}}),
                Func<&I::GetKeyBrandName>("GetKeyBrandName", 4, {{"nDrv"}}),
                Func<&I::GetKeyName>("GetKeyName", 5, {{"nDrv"}}),
                Func<&I::GetKeyCSPName>("GetKeyCSPName", 6, {{"nDrv"}}),
                Func<&I::GetKeyVersion>("GetKeyVersion", 7),
                Func<&I::GetDriverVersion>("GetDriverVersion", 8, {{"nDro"}}),
            }};
}

// The DISPIDs run from 1 to 25 in the order of KEYCTL_IEFILE. Verify and SetKeyStore publish their
// object as ketstore, while Sign and Dec publish it as KeyStore, each as the header spells it.
// GetEncCert takes an index here and none in IKeyStore; the two do not clash, because a DISPID and
// a name have meaning only within their own interface.
InterfaceInfo EFileInterface() {
    using I = IEFile;
    return {"IEFile",
            IID_IEFile,
            true,
            {
                Func<&I::OpenStream>("OpenStream", 1, {{"szFileB64"}, {"bEfl"}}),
                Func<&I::Open>("Open", 2, {{"szFileName"}, {"bEfl"}}),
                Func<&I::SaveAsEFile>("SaveAsEFile", 3, {{"szFileName"}}),
                Func<&I::ComposeEFile>("ComposeEFile", 4),
                Func<&I::GetSourceEFile>("GetSourceEFile", 5),
                Func<&I::SaveSourceEFile>("SaveSourceEFile", 6, {{"szFileName"}}),
                Func<&I::IsSourceFileEncrypted>("IsSourceFileEncrypted", 7),
                Func<&I::GetSignCertCount>("GetSignCertCount", 8),
                Func<&I::GetSignCert>("GetSignCert", 9, {{"index"}}),
                Func<&I::GetEncCertCount>("GetEncCertCount", 10),
                Func<&I::GetEncCert>("GetEncCert", 11, {{"index"}}),
                Func<&I::GetTSSign>("GetTSSign", 12, {{"index"}}),
                Func<&I::GetTSTime>("GetTSTime", 13, {{"index"}}),
                Func<&I::GetSign>("GetSign", 14, {{"index"}}),
                Func<&I::GetFileSize>("GetFileSize", 15, {{"bEfl"}}),
                Func<&I::Close>("Close", 16),
                Func<&I::Sign>("Sign", 17, {{"KeyStore"}, {"szTsaUrl"}}),
                Func<&I::Enc>("Enc", 18, {{"szEncCert"}, {"szTsaUrl"}}),
                Func<&I::Verify>("Verify", 19, {{"ketstore"}, {"index"}}),
                Func<&I::Dec>("Dec", 20, {{"KeyStore"}}),
                Func<&I::IsEFile>("IsEFile", 21),
                Func<&I::SetKeyStore>("SetKeyStore", 22, {{"ketstore"}}),
                Func<&I::Version>("Version", 23),
                Func<&I::GetSourceFileName>("GetSourceFileName", 24),
                Func<&I::SetTsacallUrl>("SetTsacallUrl", 25, {{"input"}}),
            }};
}

// IComponentRegistrar, declared for the CompReg class; no object of this library serves it.
InterfaceInfo ComponentRegistrarInterface() {
    // Func needs a C++ member to read the types from, and this library has no struct for
    // IComponentRegistrar, so the entries are filled in by hand with their types stated. The
    // parameter list is taken by value and then moved into the entry. Each method gets the
    // refusing handler, as there is no object to call.
    auto method = [](const char* name, DISPID id, std::vector<ParamInfo> params) {
        MethodInfo m;
        m.name = name;
        m.id = id;
        m.params = std::move(params);
        m.invoke = &NotByDispatch;
        return m;
    };
    // The value is 0x4000 | 0x2000 | 8 = 0x6008: a reference to a SAFEARRAY whose elements are
    // BSTRs. GetComponents uses it twice, once for the class ids and once for the descriptions,
    // both marked as out parameters.
    const VARTYPE arrayOfBstr = static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | VT_BSTR);
    return {"IComponentRegistrar",
            IID_IComponentRegistrar,
            true,
            {
                method("Attach", 1, {{"bstrPath", VT_BSTR}}),
                method("RegisterAll", 2, {}),
                method("UnregisterAll", 3, {}),
                method("GetComponents", 4,
                       {{"pbstrCLSIDs", arrayOfBstr, PARAMFLAG_FOUT}, {"pbstrDescriptions", arrayOfBstr, PARAMFLAG_FOUT}}),
                method("RegisterComponent", 5, {{"bstrCLSID", VT_BSTR}}),
                method("UnregisterComponent", 6, {{"bstrCLSID", VT_BSTR}}),
            }};
}

}  // namespace

// A static inside the function, so that it is built on first use. The module's g_startup object
// calls this while globals are still being constructed, and a global in this file might not exist
// yet at that point. Callers keep the address: the module gets it at start, and the TYPELIB
// resource points to the same structure. It must therefore live as long as the module and stay
// unchanged.
const TypeLibInfo& TypeLib() {
    static const TypeLibInfo lib = [] {
        TypeLibInfo l;
        l.name = "keyctlLib";
        // Type libraries are registered under this id, then the version and the language. The id
        // and the version 1.0 together are what clients refer to, so a new version number is a new
        // registration beside the first one.
        l.libid = LIBID_keyctlLib;
        l.major = 1;
        l.minor = 0;
        // 1033 is 0x0409, US English. It is separate from the language of the version resource,
        // which is 0x0804.
        l.lcid = 1033;
        // Ten entries: the registrar interface that goes with CompReg, then the nine of this
        // library. An interface that a coclass below refers to has to be listed here, or its IID
        // would have no description in the library.
        l.interfaces = {ComponentRegistrarInterface(), CertInterface(),     KeyManagerInterface(),
                        KeyStoreInterface(),           SealArrayInterface(), SealInterface(),
                        UtilInterface(),               GateOperInterface(), KeyDetectorInterface(),
                        EFileInterface()};
        // Each row joins a class id to the interface its objects offer, in the same order as the
        // interface list above. The CLSIDs are the ones in the module's object map, except for
        // CompReg, which is described here but cannot be created through that map. A class added
        // to the map needs a row here as well, or type library readers will not find it.
        l.coclasses = {
            {"CompReg", CLSID_CompReg, IID_IComponentRegistrar, GUID_NULL},
            {"Cert", CLSID_Cert, IID_ICert, GUID_NULL},
            {"KeyManager", CLSID_KeyManager, IID_IKeyManager, GUID_NULL},
            {"KeyStore", CLSID_KeyStore, IID_IKeyStore, GUID_NULL},
            {"CSealArray", CLSID_CSealArray, IID_ICSealArray, GUID_NULL},
            {"CSeal", CLSID_CSeal, IID_ICSeal, GUID_NULL},
            {"Util", CLSID_Util, IID_IUtil, GUID_NULL},
            {"GateOper", CLSID_GateOper, IID_IGateOper, GUID_NULL},
            {"KeyDetector", CLSID_KeyDetector, IID_IKeyDetector, GUID_NULL},
            {"EFile", CLSID_EFile, IID_IEFile, GUID_NULL},
        };
        return l;
    }();
    return lib;
}

}  // namespace keyctl
