// Creating objects through the registry: by CLSID and ProgID, the user's classes first, the
// errors of each step, aggregation, and unloading a server that allows it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "TestControlSupport.h"

namespace {

using vort::comtest::Bstr;
using ComTest = vort::comtest::TestControlTest;
using vort::comtest::GuidText;

// Adds helpers that point the Widget class at a chosen library file, and others that look at the
// control library from outside without loading it, so a test can tell "may be unloaded" from "is
// unloaded".
class CreationTest : public ComTest {
protected:
    // Creates the key if it is missing and opens it otherwise, so it can also redirect an existing
    // registration. The classes argument is the path of the Classes key below root. A failed
    // ASSERT leaves only this helper, not the calling test.
    static void SetInproc(HKEY root, const std::string& classes, const std::string& path) {
        HKEY k = nullptr;
        std::string key = classes + "\\CLSID\\" + GuidText(CLSID_Widget) + "\\InprocServer32";
        ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        // A null value name writes the key's default value, which is where the server path is
        // kept. The size of a REG_SZ includes its terminating NUL, hence the + 1.
        ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>(path.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    static bool Loaded() {
        // RTLD_NOLOAD gives a handle only if the library is already loaded, but that handle still
        // counts as a reference. Without the dlclose, this probe would itself keep the library in
        // memory.
        void* h = dlopen(VORT_COM_TESTCTL, RTLD_LAZY | RTLD_NOLOAD);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }
    // Asks the library's own DllCanUnloadNow and unloads nothing. E_UNEXPECTED means the library
    // is not loaded or lacks the export, which keeps that case apart from the S_OK and S_FALSE
    // answers. The handle is held until the call has returned.
    static HRESULT CanUnloadNow() {
        void* h = dlopen(VORT_COM_TESTCTL, RTLD_LAZY | RTLD_NOLOAD);
        if (h == nullptr) return E_UNEXPECTED;
        auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllCanUnloadNow"));
        HRESULT hr = fn != nullptr ? fn() : E_UNEXPECTED;
        dlclose(h);
        return hr;
    }
};

TEST_F(CreationTest, ByClsidAndBothProgIds) {
    RegisterControl();
    // Loads are measured against this starting count, so the check does not depend on the counter
    // being zero here.
    const int loads = Count("load");
    ITestWidget* w = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget, reinterpret_cast<void**>(&w)),
              S_OK);
    SHORT sum = 0;
    EXPECT_EQ(w->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    w->Release();

    // The name without a version, the one with a version and a lower-case spelling must all lead
    // to the same class, so the lookup ignores case.
    for (const char16_t* progId : {u"VortTest.Widget", u"VortTest.Widget.1", u"vorttest.widget"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Widget));
        IDispatch* d = nullptr;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
        d->Release();
    }
    // One object was created by CLSID and one for each of the three ProgIDs, which makes 4, all
    // served by a single load of the library.
    EXPECT_EQ(Count("Widget"), 4);
    EXPECT_EQ(Count("load"), loads + 1) << "the library stays loaded while it is used";
    // The reverse lookup gives the ProgID with its version. The returned text belongs to the
    // caller and is freed with CoTaskMemFree.
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Widget, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"VortTest.Widget.1");
    CoTaskMemFree(progId);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"VortTest.Missing", &clsid), CO_E_CLASSSTRING);
    // CLSIDFromString also accepts a ProgID in place of the text in braces.
    EXPECT_EQ(CLSIDFromString(u"VortTest.Gadget", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Gadget));

    // The 32-bit view's path reads the same class key.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            ("SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + GuidText(CLSID_Widget) + "\\InprocServer32").c_str(),
                            0, KEY_READ, &k),
              ERROR_SUCCESS);
    char path[512];
    DWORD size = sizeof path;
    ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(path), ControlPath());
    RegCloseKey(k);
}

TEST_F(CreationTest, TheUsersRegistrationWins) {
    RegisterControl(false);
    RegisterControl(true);
    const int loads = Count("load");
    // Only the entry under HKEY_CURRENT_USER is redirected. The failure that follows shows that a
    // broken user entry is reported and not bypassed through the machine's entry.
    SetInproc(HKEY_CURRENT_USER, "Software\\Classes", (root() / "user-copy.dll").string());
    IUnknown* u = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              CO_E_DLLNOTFOUND)
        << "the user's InprocServer32 names a file that is not there";
    EXPECT_EQ(Count("load"), loads) << "nothing else was loaded in its place";
    // With the path corrected in the same key, creation succeeds, so the path alone caused the
    // failure above.
    SetInproc(HKEY_CURRENT_USER, "Software\\Classes", ControlPath());
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              S_OK);
    u->Release();
}

TEST_F(CreationTest, EachStepsFailureHasItsCode) {
    // The pointer starts with a junk value that is not null, so the null check after the call
    // proves that a failed creation clears its output.
    IUnknown* u = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(u, nullptr);
    RegisterControl();
    // This class gets past the registry lookup that stopped the call above; the refusal now comes
    // from the loaded library.
    EXPECT_EQ(CoCreateInstance(CLSID_Retired, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              CLASS_E_CLASSNOTAVAILABLE)
        << "the module's own code comes back";
    // The class itself can be created, as other tests show, so the code reports the interface that
    // Widget does not offer and not a missing class.
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IConnectionPoint,
                               reinterpret_cast<void**>(&u)),
              E_NOINTERFACE);
    // The path now names a file that exists but exports no class entry point, which has a
    // different code from a file that is not found.
    SetInproc(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", VORT_COM_RUNTIME);
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              CO_E_ERRORINDLL)
        << "a library without DllGetClassObject";
    SetInproc(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "VortTestCtl.dll");
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              CO_E_DLLNOTFOUND)
        << "a bare name is never searched for";
    // The drive letter corresponds to drive_c under the test's root, so
    // C:\\Controls\\VortTestCtl.dll is found at drive_c/Controls/VortTestCtl.dll there. The copy
    // must be in place before the class is created.
    std::filesystem::create_directories(root() / "drive_c" / "Controls");
    std::filesystem::copy_file(ControlPath(), root() / "drive_c" / "Controls" / "VortTestCtl.dll");
    SetInproc(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "C:\\Controls\\VortTestCtl.dll");
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              S_OK)
        << "a Windows path names its file under the machine root";
    u->Release();
    // COM is initialized per thread, so a new thread begins uninitialized whatever the test's own
    // thread has done. The join finishes its checks before the test ends.
    std::thread([] {
        IUnknown* p = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // Each successful initialization needs its own CoUninitialize, and S_FALSE counts as a
        // success. The S_OK and S_FALSE calls make two; the refused change of mode needs none.
        CoUninitialize();
        CoUninitialize();
    }).join();
}

// An outer object that aggregates Inner or Widget and answers other IIDs itself.
class Outer : public IUnknown {
public:
    // Outer answers for IUnknown itself, because an aggregate has a single identity and that is
    // the outer object's. Requests for other interfaces go on to the inner object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the test keeps this object on its stack. The count
    // exists to be checked.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The inner object's own IUnknown, the one that does not delegate to the outer object. The
    // test fills it in and releases it by hand.
    IUnknown* inner = nullptr;
    ULONG refs = 1;
};

TEST_F(CreationTest, AggregationDelegatesAndItsRulesHold) {
    RegisterControl();
    Outer outer;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Inner, &outer, CLSCTX_INPROC_SERVER, IID_ITestInner, &p), CLASS_E_NOAGGREGATION)
        << "an outer object asks for IUnknown only";
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_Inner, nullptr, CLSCTX_INPROC_SERVER, IID_ITestInner, &p), E_FAIL)
        << "the aggregation-only class alone";
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_NOAGGREGATION)
        << "a class that is never aggregated";
    // Neither of the refused attempts above may leave an Inner object counted as created.
    EXPECT_EQ(Count("Inner"), 0);

    // Aggregation has to ask for IUnknown, as this pointer is what controls the inner object's own
    // lifetime. References taken through it do not count on outer.
    ASSERT_EQ(CoCreateInstance(CLSID_Inner, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    ITestInner* inner = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ITestInner, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "the inner object's interface counts on the outer object";
    LONG twice = 0;
    EXPECT_EQ(inner->Twice(21, &twice), S_OK);
    EXPECT_EQ(twice, 42);
    IUnknown* back = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, &outer) << "QueryInterface on the inner object's interfaces goes to the outer object";
    // Both releases reach the outer count. It started at 1, rose to 2 with the ITestInner pointer
    // and to 3 with back, and now falls to 2 and then to 1.
    back->Release();
    inner->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // This is the last reference that keeps the inner object alive. Once it is gone the library
    // holds no object, and its answer changes from S_FALSE to S_OK.
    outer.inner->Release();
    outer.inner = nullptr;
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(CreationTest, LibraryUnloadsOnlyWhenNoObjectOrLockLives) {
    RegisterControl();
    const int loads = Count("load");
    IUnknown* u = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // Freeing unused libraries must pass over one that still has a live object, so the Widget
    // remains usable after this call.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded());
    u->Release();
    // S_OK is only permission to unload. The library stays in memory until CoFreeUnusedLibraries
    // is called.
    EXPECT_EQ(CanUnloadNow(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_Gadget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a held class factory";
    // The lock belongs to the server and not to this pointer, so it has to outlast the factory's
    // release on the next line.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a server lock";
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded());
    // The first factory pointer has been released, so another is fetched to undo the lock.
    // Unlocking and then releasing removes the last two things that keep the library in use.
    ASSERT_EQ(CoGetClassObject(CLSID_Gadget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());

    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              S_OK);
    // Since the starting count there was one load for the first Widget and one for this creation.
    // The factory calls in between used the library already in memory.
    EXPECT_EQ(Count("load"), loads + 2) << "loaded again after it was unloaded";
    u->Release();
}

}  // namespace
