// keyctl's registration through regsvr32, creation by ProgID, the CompReg class, and the type
// information of the nine classes against their method tables.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "KeyCtlTestSupport.h"

namespace {

using keyctl_test::KeyCtlTest;
using vort::comtest::GuidText;
using namespace keyctl;

// Path of the classes below the machine hive, and at the same time the beginning of the dump lines
// the tests compare with.
const std::string kClasses = "SOFTWARE\\Classes";

// Picks the dump lines that belong to the control: those with one of its class identifiers, its
// type library identifier, or "keyctl" in any case. An empty result means that no such trace is
// left.
std::set<std::string> KeyctlLines(const std::set<std::string>& dump) {
    std::set<std::string> out;
    for (const std::string& line : dump) {
        std::string lower;
        // The copy in lower case is for the name only, since ProgIDs are written both as "keyctl."
        // and "KEYCTL.". The cast matters because std::tolower is undefined for negative values.
        for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool classKey = false;
        // Ten identifiers: the nine classes that can be created and CompReg, which is registered
        // too. A class added to the control has to be added here, or its leftovers go unnoticed
        // unless the line also contains "keyctl".
        for (REFCLSID c : {CLSID_Cert, CLSID_KeyManager, CLSID_KeyStore, CLSID_CSealArray, CLSID_CSeal, CLSID_Util,
                           CLSID_GateOper, CLSID_KeyDetector, CLSID_EFile, CLSID_CompReg})
            classKey = classKey || line.find(GuidText(c)) != std::string::npos;
        if (classKey || lower.find("keyctl") != std::string::npos ||
            line.find(GuidText(LIBID_keyctlLib)) != std::string::npos)
            out.insert(line);
    }
    return out;
}

TEST_F(KeyCtlTest, RegistrationWritesTheClassAndProgIdKeysAndRemovalKeepsClsid) {
    ASSERT_EQ(Regsvr32({"/s", KeyCtlPath()}), 0);
    // A dump holds one line for each key and one for each value, as "key | name = value". The name
    // is blank for a key's default value, hence the two spaces before "=" in many expected lines.
    std::set<std::string> dump = Dump(HKEY_LOCAL_MACHINE);
    const std::string store = kClasses + "\\CLSID\\{20FCCD1B-330B-4A9A-90B1-5A0CFEFC515B}";
    // KeyStore is listed in full as the pattern for a class; the others appear only where their
    // entries differ. VersionIndependentProgID is compared literally: "KeyStore" without a prefix
    // here, but "keyctl.Seal" and "keyctl.SealArray" with one.
    const std::vector<std::string> expected = {
        kClasses + "\\keyctl.KeyStore |  = KeyStore Class",
        kClasses + "\\keyctl.KeyStore\\CurVer |  = keyctl.KeyStore.1",
        kClasses + "\\keyctl.KeyStore\\CLSID |  = {20FCCD1B-330B-4A9A-90B1-5A0CFEFC515B}",
        kClasses + "\\keyctl.KeyStore.1\\CLSID |  = {20FCCD1B-330B-4A9A-90B1-5A0CFEFC515B}",
        store + " |  = KeyStore Class",
        store + "\\ProgID |  = keyctl.KeyStore.1",
        store + "\\VersionIndependentProgID |  = KeyStore",
        store + "\\Programmable",
        store + "\\InprocServer32 |  = " + KeyCtlPath(),
        store + "\\InprocServer32 | ThreadingModel = Apartment",
        store + "\\TypeLib |  = {8575DDF9-2BCA-4450-B0A2-7E2A80D74D19}",
        store + "\\Version |  = 1.0",
        kClasses + "\\CLSID\\{08EEA48E-EDA9-40D0-BBA3-D8BD8E237EF5}\\VersionIndependentProgID |  = keyctl.Seal",
        kClasses + "\\CLSID\\{21A0DD51-1FED-4D9A-9E86-B1F9BA8EB6A0}\\VersionIndependentProgID |  = keyctl.SealArray",
        kClasses + "\\KEYCTL.EFile\\CurVer |  = KEYCTL.EFile.1",
        kClasses + "\\CLSID\\{599F5EF2-B0DC-412F-AB9E-84155994BA7E} |  = CompReg Class",
        kClasses + "\\CLSID\\{599F5EF2-B0DC-412F-AB9E-84155994BA7E}\\InprocServer32 |  = " + KeyCtlPath(),
        kClasses + "\\TypeLib\\{8575DDF9-2BCA-4450-B0A2-7E2A80D74D19}\\1.0\\409\\win32 |  = " + KeyCtlPath(),
    };
    // Only the presence of the listed lines is checked, so further registry entries do not fail
    // the test.
    for (const std::string& line : expected) EXPECT_EQ(dump.count(line), 1u) << line;
    // CompReg has a class key and an InprocServer32 entry but is not meant to be created by name,
    // so the keys that serve this must be absent.
    const std::string compReg = kClasses + "\\CLSID\\{599F5EF2-B0DC-412F-AB9E-84155994BA7E}";
    EXPECT_EQ(dump.count(compReg + "\\ProgID"), 0u) << "CompReg has no ProgID keys";
    EXPECT_EQ(dump.count(compReg + "\\Programmable"), 0u);
    // These lines have no value part: they show that each versioned ProgID exists as a key of its
    // own.
    for (const char* progId : {"keyctl.Cert.1", "keyctl.KeyManager.1", "keyctl.KeyStore.1", "keyctl.SealArray.1",
                               "keyctl.Seal.1", "keyctl.Util.1", "keyctl.GateOper.1", "keyctl.KeyDetector.1",
                               "KEYCTL.EFile.1"})
        EXPECT_EQ(dump.count(kClasses + "\\" + progId), 1u) << progId;
    // Plain registration is machine-wide and must leave the user's hive empty.
    EXPECT_TRUE(Dump(HKEY_CURRENT_USER).empty());

    ASSERT_EQ(Regsvr32({"/s", "/u", KeyCtlPath()}), 0);
    std::set<std::string> after = Dump(HKEY_LOCAL_MACHINE);
    // The failure text is evaluated only when the set is not empty, so begin() then refers to a
    // real line: the first one left behind.
    EXPECT_TRUE(KeyctlLines(after).empty()) << *KeyctlLines(after).begin();
    // Other components keep their classes under the same key, so removal may delete only the
    // control's own subkeys.
    EXPECT_EQ(after.count(kClasses + "\\CLSID"), 1u) << "the CLSID key itself is never removed";
}

TEST_F(KeyCtlTest, InstallForUserInAnyCaseRegistersPerUserAndUsersMachineWide) {
    // With /n, regsvr32 skips DllRegisterServer and calls only DllInstall, which receives the text
    // after "/i:". Whatever appears in the registry therefore comes from that call.
    ASSERT_EQ(Regsvr32({"/s", "/n", "/i:USER", KeyCtlPath()}), 0);
    // The path is spelled "Software" in the user hive and "SOFTWARE" in the machine hive. Dump
    // lines are compared exactly, so kClasses cannot be used here.
    EXPECT_EQ(Dump(HKEY_CURRENT_USER).count("Software\\Classes\\keyctl.KeyStore\\CurVer |  = keyctl.KeyStore.1"), 1u);
    // Checked before the second call, which does write to the machine hive.
    EXPECT_TRUE(KeyctlLines(Dump(HKEY_LOCAL_MACHINE)).empty());

    // "users" begins with "user" but is a different word. It must not select the per-user
    // registration, so the entries go to the machine hive.
    ASSERT_EQ(Regsvr32({"/s", "/n", "/i:users", KeyCtlPath()}), 0);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE).count(kClasses + "\\keyctl.KeyStore\\CurVer |  = keyctl.KeyStore.1"), 1u);
}

TEST_F(KeyCtlTest, ProgIdsCreateTheirClassesAndCompRegHasNoClassObject) {
    RegisterKeyCtl();
    // Names with and without the version number are mixed, so both the versioned key and the
    // CurVer side of the registration are used for creation.
    struct Case {
        const char16_t* progId;
        const CLSID* clsid;
        const IID* iid;
    } cases[] = {
        {u"KEYCTL.EFile.1", &CLSID_EFile, &IID_IEFile},        {u"KEYCTL.EFile", &CLSID_EFile, &IID_IEFile},
        {u"keyctl.Cert.1", &CLSID_Cert, &IID_ICert},           {u"keyctl.Util.1", &CLSID_Util, &IID_IUtil},
        {u"keyctl.Seal", &CLSID_CSeal, &IID_ICSeal},           {u"keyctl.SealArray.1", &CLSID_CSealArray, &IID_ICSealArray},
        {u"keyctl.KeyStore", &CLSID_KeyStore, &IID_IKeyStore}, {u"keyctl.KeyManager.1", &CLSID_KeyManager, &IID_IKeyManager},
        {u"keyctl.GateOper.1", &CLSID_GateOper, &IID_IGateOper},
        {u"keyctl.KeyDetector.1", &CLSID_KeyDetector, &IID_IKeyDetector},
    };
    for (const Case& c : cases) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK);
        // Compared with the constant, because a ProgID that led to another class could still
        // create an object.
        EXPECT_TRUE(IsEqualGUID(clsid, *c.clsid));
        IUnknown* p = nullptr;
        // The class's own interface is requested, which proves more than IUnknown would. The
        // pointer can be kept as IUnknown because every COM interface begins with its methods.
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, *c.iid, reinterpret_cast<void**>(&p)), S_OK);
        IObjectSafety* safety = nullptr;
        ASSERT_EQ(p->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
        DWORD supported = 0, enabled = 0;
        // Only the calling option may be reported as supported. Asking for the data option as well
        // must be refused with E_FAIL rather than accepted and ignored.
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
        EXPECT_EQ(supported, static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER)) << "safe for scripting only";
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                    INTERFACESAFE_FOR_UNTRUSTED_DATA),
                  E_FAIL);
        // Both references are released in every round, so that no object outlives the test.
        safety->Release();
        p->Release();
    }
    IUnknown* p = nullptr;
    // The identifier is registered with a server path, so COM reaches the control, and the control
    // itself answers that it has no such class. A missing registration would give
    // REGDB_E_CLASSNOTREG instead.
    EXPECT_EQ(CoCreateInstance(CLSID_CompReg, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
}

// The method tables of the nine classes: name and DISPID.
struct Member {
    const char16_t* name;
    DISPID id;
};
// Holds pointers to the GUID constants, not copies; those constants live as long as the program,
// so the tables can keep them.
struct ClassTable {
    const CLSID* clsid;
    const IID* iid;
    std::vector<Member> members;
};

// Built on first use and kept from then on. The numbers are a contract with callers that store a
// DISPID instead of asking by name, so an existing entry must keep its number. Gaps belong to it:
// KeyManager has no 2 and Util starts at 2.
const std::vector<ClassTable>& Tables() {
    static const std::vector<ClassTable> tables = {
        {&CLSID_Cert, &IID_ICert, {{u"SetCert", 1}, {u"IsValidCert", 2}, {u"CertType", 3}, {u"CertSN", 4},
                                   {u"CertOuI", 5}, {u"CertOuA", 6}, {u"CertCN", 7}, {u"CertOu", 8},
                                   {u"CertSubject", 9}, {u"CertIssuerSubject", 10}, {u"CertNotBefore", 11},
                                   {u"CertNotAfter", 12}, {u"CertPubKey", 13}, {u"Body", 14}, {u"CertAlgType", 15},
                                   {u"GetCertExt", 16}, {u"CertUsage", 17}, {u"GetCertExt2", 18}}},
        {&CLSID_KeyManager, &IID_IKeyManager,
         {{u"EnumKeyStore", 1}, {u"GetSelectedCert", 3}, {u"ShowCertsDlg", 4}, {u"GetCert", 5}, {u"GetCertCount", 6},
          {u"InitKeyStoreByIndex", 7}, {u"Test", 8}, {u"InitKeyStore", 9}, {u"InitSealStore", 10},
          {u"InitWebSealStore", 11}, {u"GetDlgSelId", 12}, {u"InitSealArrByIndex", 13}, {u"HideCertInDialog", 14},
          {u"InitClientByDN", 15}, {u"InitClientCertBySN", 16}}},
        {&CLSID_KeyStore, &IID_IKeyStore,
         {{u"Init", 1},
          {u"SignData", 2},
          {u"GetSignData", 3},
          {u"GetCertBase64", 4},
          {u"IsValid", 5},
          {u"SetWorkPin", 6},
          {u"SignDataBase64", 7},
          {u"SM2VerifySignFileEx", 8},
          {u"SM2VfyDecFileEx", 9},
          {u"SM2SignEncData", 10},
          {u"SM2VfyDecData", 11},
          {u"SM2SignFileEx", 12},
          {u"SM2EncSignFileEx", 13},
          {u"SM2SignDataStr", 14},
          {u"SM2VfySignDataStr", 15},
          {u"nativeSign", 16},
          {u"KeyExist", 17},
          {u"SignDataOpt", 18},
          {u"DecryptASym", 19},
          {u"GetDecryptResult", 20},
          {u"SM2VerifyDataB64", 21},
          {u"AddEncCert", 22},
          {u"GetPasswordEncode", 23},
          {u"SetPasswordEncode", 24},
          {u"GetKeySN", 25},
          {u"VerifyData", 26},
          {u"VerifyDataMessage", 27},
          {u"SignDataEx", 28},
          {u"VerifyDataEx", 29},
          {u"ExtEncDataByPubkey", 30},
          {u"GetExtEncResult", 31},
          {u"SM2DecryptASym", 32},
          {u"GetDecB64", 33},
          {u"GetEncCert", 34},
          {u"SealSign", 35},
          {u"SignWithOpt", 36}}},
        {&CLSID_CSealArray, &IID_ICSealArray,
         {{u"ReadSeal", 1}, {u"SealProvider", 2}, {u"GetUserName", 3}, {u"GetSealCount", 4}, {u"GetSeal", 5},
          {u"ReadWebSeal", 6}, {u"SetSealOptions", 7}}},
        {&CLSID_CSeal, &IID_ICSeal,
         {{u"setPic", 1}, {u"setName", 2}, {u"GetPic", 3}, {u"GetName", 4}, {u"GetPicTest", 5},
          {u"setSealEntity", 6}, {u"GetSealEntity", 7}}},
        {&CLSID_Util, &IID_IUtil,
         {{u"MRBase64Encode", 2}, {u"MRBase64Decode", 3}, {u"Sm2Hash", 4}, {u"MakeDerFmt", 5}, {u"Sm3Hash", 6},
          {u"UrlEncode", 7}, {u"ParseSealInfo", 8}, {u"ParseSignSeal", 9}, {u"ParseTimeStampInterface", 10},
          {u"MRUrlEncode", 11}}},
        {&CLSID_GateOper, &IID_IGateOper,
         {{u"SetTimeout", 1}, {u"SetURL", 2}, {u"ReqSM2Sign", 3}, {u"ReqCertLogin", 4}, {u"ReqVerifySig", 5},
          {u"GetLastSvrSig", 6}, {u"GetLastSvrCert", 7}, {u"GetLastSvrTS", 8}, {u"GetLastErrText", 9},
          {u"GetToken", 10}, {u"ReqUploadMedRecord", 11}, {u"GetSvrStorageSerial", 12}, {u"GetSvrStorageId", 13},
          {u"GetSvrStorageTime", 14}, {u"GetSvrStorageSig", 15}, {u"GetSvrStoreCert", 16}, {u"GetClicert", 17},
          {u"GetClisig", 18}, {u"GetSvrStorageTimestamp", 19}, {u"ReqVerifySign", 20}}},
        {&CLSID_KeyDetector, &IID_IKeyDetector,
         {{u"EnumUKey", 1}, {u"GetDrvNum", 2}, {u"CheckDriver", 3}, {u"GetKeyBrandName", 4}, {u"GetKeyName", 5},
          {u"GetKeyCSPName", 6}, {u"GetKeyVersion", 7}, {u"GetDriverVersion", 8}}},
        {&CLSID_EFile, &IID_IEFile,
         {{u"OpenStream", 1}, {u"Open", 2}, {u"SaveAsEFile", 3}, {u"ComposeEFile", 4}, {u"GetSourceEFile", 5},
          {u"SaveSourceEFile", 6}, {u"IsSourceFileEncrypted", 7}, {u"GetSignCertCount", 8}, {u"GetSignCert", 9},
          {u"GetEncCertCount", 10}, {u"GetEncCert", 11}, {u"GetTSSign", 12}, {u"GetTSTime", 13}, {u"GetSign", 14},
          {u"GetFileSize", 15}, {u"Close", 16}, {u"Sign", 17}, {u"Enc", 18}, {u"Verify", 19}, {u"Dec", 20},
          {u"IsEFile", 21}, {u"SetKeyStore", 22}, {u"Version", 23}, {u"GetSourceFileName", 24},
          {u"SetTsacallUrl", 25}}},
    };
    return tables;
}

TEST_F(KeyCtlTest, TypeInformationOfEveryClassMatchesItsMethodTable) {
    RegisterKeyCtl();
    // Guards against a class dropped from the table, which the loop alone would pass over in
    // silence.
    ASSERT_EQ(Tables().size(), 9u);
    for (const ClassTable& t : Tables()) {
        // Asks for IDispatch directly, since it supplies both the type information and the lookup
        // by name.
        IDispatch* d = Create<IDispatch>(*t.clsid, IID_IDispatch);
        ASSERT_NE(d, nullptr);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(d->GetTypeInfo(0, 0, &info), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        // The type information describes the interface, so its GUID is the interface identifier
        // and not the class identifier.
        EXPECT_TRUE(IsEqualGUID(attr->guid, *t.iid));
        // Sets of name and number make the order of declaration irrelevant, and a property with
        // both a get and a put function would count once.
        std::set<std::pair<std::u16string, DISPID>> declared;
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            FUNCDESC* f = nullptr;
            // The descriptor belongs to the type information and goes back through
            // ReleaseFuncDesc, after its memid has been copied.
            ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
            BSTR name = nullptr;
            UINT n = 0;
            // Room for one name is enough: GetNames puts the member's own name first and those of
            // the parameters after it. The BSTR belongs to the caller and is freed once copied.
            ASSERT_EQ(info->GetNames(f->memid, &name, 1, &n), S_OK);
            declared.insert({std::u16string(name, SysStringLen(name)), f->memid});
            SysFreeString(name);
            info->ReleaseFuncDesc(f);
        }
        // The attributes are handed back before info is released, because they were obtained from
        // it. cFuncs is not needed any more at this point.
        info->ReleaseTypeAttr(attr);
        info->Release();
        std::set<std::pair<std::u16string, DISPID>> expected;
        for (const Member& m : t.members) {
            expected.insert({m.name, m.id});
            // Asks the object itself as well, so the table is held against both the lookup by name
            // and the declarations in the type library. The message narrows the name unit by unit,
            // which works because the names are ASCII.
            EXPECT_EQ(IdOf(d, m.name), m.id) << std::string(m.name, m.name + std::char_traits<char16_t>::length(m.name));
        }
        // Equality works in both directions: a method missing from the type library fails, and so
        // does one declared there but not in the table.
        EXPECT_EQ(declared, expected) << GuidText(*t.iid);
        d->Release();
    }
}

}  // namespace
