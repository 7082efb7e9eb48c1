// enrolhost as a COM server: the keys that regsvr32 writes machine-wide and per user (and removes),
// the type library's registration, the class objects' creation rules (MR_EnrollNew aggregated
// only), IObjectSafety and DllCanUnloadNow.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "testsupport/ComTestSupport.h"
#include "OuterObject.h"
#include "enrolhost/EnrollInterfaces.h"
#include "enrolhost/EnrollTypeLib.h"
#include "vort/com/ControlHost.h"

namespace {

using vort::comtest::Bstr;
using vort::comtest::ComTest;

// One row per COM class of the server. The name feeds two texts in Expected(): "MR_Enroll" becomes
// the ProgID "enrolhost.MR_Enroll" and the description "MR_Enroll Class". The clsid keeps its
// braces, because the registry uses that form both as a key name below CLSID and as a value.
struct ClassKeys {
    const char* name;
    const char* clsid;
};
const ClassKeys kClasses[] = {
    {"MR_Enroll", "{5E82C3F3-8E20-467B-9374-119C25D9227F}"},
    {"MR_EnrollNew", "{0F992251-5945-4248-8A4C-99F8964434D0}"},
    {"MR_ECCEnroll", "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}"},
};
constexpr const char* kLibId = "{F10CFB22-943E-4030-8F43-E6F4B9840E32}";

// The server's exports, from the library itself.
struct Exports {
    // The handle is opened in the initialiser list, before the body looks the exports up through
    // it. RTLD_NOW binds the library's symbols at load time, so an unresolved one shows up here
    // and not in the middle of a later call.
    Exports() : lib(dlopen(VORT_ENROLHOST, RTLD_NOW)) {
        getClassObject = reinterpret_cast<decltype(getClassObject)>(dlsym(lib, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<decltype(canUnloadNow)>(dlsym(lib, "DllCanUnloadNow"));
    }
    // The code and vtables of the server's objects live in the library, so interface pointers must
    // be released before this runs. The tests declare their Exports before their other locals,
    // which makes it the last one destroyed.
    ~Exports() { dlclose(lib); }
    void* lib;
    HRESULT (*getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*canUnloadNow)() = nullptr;
};

// The registration tests compare whole sets of dump lines instead of probing single keys, so a
// line too many fails as surely as a missing one. Ours() cuts a dump down to the library's part,
// and the two type library helpers split that part again.
class EnrollModuleTest : public ComTest {
protected:
    // The keys and values of a dump that belong to the library (its ProgIDs, its class keys, its
    // type library), below the classes root.
    static std::set<std::string> Ours(HKEY root, const std::string& classes) {
        std::set<std::string> out;
        for (const std::string& line : Dump(root)) {
            // The comparison takes in the backslash after the root, so the root's own line is
            // passed over. "SOFTWARE\Classes" has 16 characters, so 17 are compared, and
            // "SOFTWARE\Classes\enrolhost.MR_Enroll" leaves "enrolhost.MR_Enroll" as the rest.
            if (line.compare(0, classes.size() + 1, classes + "\\") != 0) continue;
            const std::string rest = line.substr(classes.size() + 1);
            // These are prefix tests, so subkeys and value lines below a matching key count too.
            // The lengths 10, 8 and 6 are those of "enrolhost.", "TypeLib\" and "CLSID\" and must
            // change together with the texts.
            bool mine = rest.compare(0, 10, "enrolhost.") == 0 ||
                        rest.compare(0, 8 + std::strlen(kLibId), std::string("TypeLib\\") + kLibId) == 0;
            for (const ClassKeys& c : kClasses)
                mine = mine || rest.compare(0, 6 + std::strlen(c.clsid), std::string("CLSID\\") + c.clsid) == 0;
            if (mine) out.insert(rest);
        }
        return out;
    }
    // What registration writes for the three classes, below the classes root.
    static std::set<std::string> Expected() {
        std::set<std::string> keys;
        for (const ClassKeys& c : kClasses) {
            const std::string prog = std::string("enrolhost.") + c.name, desc = std::string(c.name) + " Class";
            const std::string k = std::string("CLSID\\") + c.clsid;
            // A dump has one line for a key and one for each of its values, as "key | name =
            // value". The unnamed default value has an empty name, hence the two blanks before
            // "=". That makes 22 lines per class; Programmable contributes its key alone.
            keys.insert({prog + ".1", prog + ".1 |  = " + desc, prog + ".1\\CLSID", prog + ".1\\CLSID |  = " + c.clsid,
                         prog, prog + " |  = " + desc, prog + "\\CurVer", prog + "\\CurVer |  = " + prog + ".1", k,
                         k + " |  = " + desc, k + "\\ProgID", k + "\\ProgID |  = " + prog + ".1",
                         k + "\\VersionIndependentProgID", k + "\\VersionIndependentProgID |  = " + prog,
                         k + "\\Programmable", k + "\\InprocServer32", k + "\\InprocServer32 |  = " + VORT_ENROLHOST,
                         k + "\\InprocServer32 | ThreadingModel = Apartment", k + "\\TypeLib",
                         k + "\\TypeLib |  = " + kLibId, k + "\\Version", k + "\\Version |  = 1.0"});
        }
        return keys;
    }
    static bool HasTypeLib(const std::set<std::string>& keys) {
        for (const std::string& k : keys)
            if (k.find(std::string("TypeLib\\") + kLibId + "\\1.0") == 0) return true;
        return false;
    }
    // Expected() lists the class and ProgID lines but none of the type library's. Those are taken
    // out before the exact comparison, and HasTypeLib() checks separately that the 1.0 key is
    // there.
    static std::set<std::string> WithoutTypeLib(const std::set<std::string>& keys) {
        std::set<std::string> out;
        for (const std::string& k : keys)
            if (k.compare(0, 8, "TypeLib\\") != 0) out.insert(k);
        return out;
    }
};

TEST_F(EnrollModuleTest, RegistersTheThreeClassesMachineWideOrPerUserAndRemovesThem) {
    // Machine-wide: plain regsvr32, and DllInstall with "users" or "use" (not "user").
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/s"}, {"/s", "/n", "/i:users"}, {"/s", "/n", "/i:use"}}) {
        // Both command lines come from the same arguments. "/u" goes in second place and the
        // library last, so {"/s", "/n", "/i:users"} is undone by "/s /u /n /i:users" followed by
        // the path.
        std::vector<std::string> reg = args, unreg = args;
        reg.push_back(VORT_ENROLHOST);
        unreg.insert(unreg.begin() + 1, "/u");
        unreg.push_back(VORT_ENROLHOST);
        SCOPED_TRACE(args.back());
        ASSERT_EQ(Regsvr32(reg), 0);
        std::set<std::string> machine = Ours(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes");
        EXPECT_EQ(WithoutTypeLib(machine), Expected());
        EXPECT_TRUE(HasTypeLib(machine));
        EXPECT_TRUE(Ours(HKEY_CURRENT_USER, "Software\\Classes").empty());
        ASSERT_EQ(Regsvr32(unreg), 0);
        EXPECT_TRUE(Ours(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes").empty());
        // CLSID is shared by all registered classes, so unregistering may remove the library's own
        // keys below it but not the key itself.
        EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID").count("SOFTWARE\\Classes\\CLSID"), 1u)
            << "the CLSID root stays";
    }

    // "USER" in any case: everything, the type library too, under the user's classes.
    ASSERT_EQ(Regsvr32({"/s", "/n", "/i:USER", VORT_ENROLHOST}), 0);
    std::set<std::string> user = Ours(HKEY_CURRENT_USER, "Software\\Classes");
    EXPECT_EQ(WithoutTypeLib(user), Expected());
    EXPECT_TRUE(HasTypeLib(user));
    EXPECT_TRUE(Ours(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes").empty());
    // The spelling differs on purpose from the "USER" used to install: both must select the user's
    // classes, or the keys would be left behind here.
    ASSERT_EQ(Regsvr32({"/s", "/u", "/n", "/i:User", VORT_ENROLHOST}), 0);
    EXPECT_TRUE(Ours(HKEY_CURRENT_USER, "Software\\Classes").empty());
}

TEST_F(EnrollModuleTest, PerUserInstallLetsTheProgramHostCreateByClsidAndProgId) {
    RegisterControl(true, VORT_ENROLHOST);
    HKEY k = nullptr;
    // HKEY_CLASSES_ROOT is the merged view of the machine's and the user's classes, so keys
    // written for the user alone are found through it.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "enrolhost.MR_ECCEnroll.1\\CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
    char value[64] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_STREQ(value, "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}");

    vort::com::ControlHost byClsid(QStringLiteral("{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}"));
    ASSERT_FALSE(byClsid.isNull());
    EXPECT_EQ(byClsid.dynamicCall("MRGetVersion()").toString(), QStringLiteral("2.0.1.8"));
    vort::com::ControlHost byProgId(QStringLiteral("enrolhost.MR_ECCEnroll"));
    ASSERT_FALSE(byProgId.isNull());
    EXPECT_EQ(byProgId.dynamicCall("MRGetErrorCode()").toInt(), 0);
}

using enrolhost::test::Outer;

TEST_F(EnrollModuleTest, ClassObjectsSafetyAndUnloading) {
    Exports dll;
    ASSERT_NE(dll.getClassObject, nullptr);
    IClassFactory* ecc = nullptr;
    ASSERT_EQ(dll.getClassObject(CLSID_MR_ECCEnroll, IID_IClassFactory, reinterpret_cast<void**>(&ecc)), S_OK);
    // The pointer starts as a value that is not null, so the null seen afterwards proves that the
    // refused call cleared it. The class id asked for is really an interface id, which no class
    // answers to.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(dll.getClassObject(IID_IMR_ECCEnroll, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ecc->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    Outer outer;
    IUnknown* wrong = nullptr;
    EXPECT_EQ(ecc->CreateInstance(&outer, IID_IMR_ECCEnroll, reinterpret_cast<void**>(&wrong)), CLASS_E_NOAGGREGATION);

    IMR_ECCEnroll* object = nullptr;
    ASSERT_EQ(ecc->CreateInstance(nullptr, IID_IMR_ECCEnroll, reinterpret_cast<void**>(&object)), S_OK);
    // With the factory gone, the object alone has to keep the library loaded, which the S_FALSE
    // below confirms.
    ecc->Release();
    EXPECT_EQ(dll.canUnloadNow(), S_FALSE);

    // Safety: only "safe for untrusted callers"; a mask with "untrusted data" is refused whole.
    IObjectSafety* safety = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
    // The value 9 is none of the expected answers, so both outputs are seen to be written.
    DWORD supported = 9, enabled = 9;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3), E_FAIL);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 0u) << "unchanged by the refused call";
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    // The option was set for IDispatch and is read back for the object's own interface: the two
    // share one setting. An interface the object lacks gives E_NOINTERFACE, and both outputs fall
    // from 1 to 0.
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IMR_ECCEnroll, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IMR_Enroll, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IMR_Enroll, 1, 1), E_NOINTERFACE);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    safety->Release();

    // The type information of the dual interface.
    UINT count = 0;
    EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* info = nullptr;
    // With a count of 1 the sole valid index is 0, so index 1 is the first one refused.
    EXPECT_EQ(object->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);

    object->Release();
    EXPECT_EQ(dll.canUnloadNow(), S_OK);
}

TEST_F(EnrollModuleTest, EnrollNewIsCreatedOnlyAggregatedAndIsNeverSafeForScripting) {
    Exports dll;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(dll.getClassObject(CLSID_MR_EnrollNew, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* alone = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&alone)), E_FAIL);
    EXPECT_EQ(alone, nullptr);

    Outer outer;
    // Under COM's aggregation rules the outer object must ask for IUnknown and gets the inner
    // object's own unknown. That pointer controls the inner object's lifetime, while its other
    // interfaces pass their reference counting to the outer object.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    factory->Release();
    IMR_EnrollNew* object = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IMR_EnrollNew, reinterpret_cast<void**>(&object)), S_OK);
    Bstr version;
    EXPECT_EQ(object->MRGetVersion(version.out()), S_OK);
    EXPECT_EQ(version.text(), u"2.0.1.1");
    IObjectSafety* safety = reinterpret_cast<IObjectSafety*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), E_NOINTERFACE);
    EXPECT_EQ(safety, nullptr);
    // The interface pointer goes back first, while the inner object still exists. The inner
    // unknown follows, and that release ends the aggregated object, so the answer changes from
    // S_FALSE to S_OK.
    object->Release();
    EXPECT_EQ(dll.canUnloadNow(), S_FALSE) << "the aggregated object lives";
    outer.inner->Release();
    EXPECT_EQ(dll.canUnloadNow(), S_OK);

    // MR_Enroll, which embeds one, is created alone and is safe for scripting.
    ASSERT_EQ(dll.getClassObject(CLSID_MR_Enroll, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IMR_Enroll* enroll = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMR_Enroll, reinterpret_cast<void**>(&enroll)), S_OK);
    factory->Release();
    ASSERT_EQ(enroll->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    safety->Release();
    enroll->Release();
    EXPECT_EQ(dll.canUnloadNow(), S_OK);
}

}  // namespace
