// The selection dialog shown from inside a loaded server library is answered by the script of
// the program that loaded it: the UI service is one per process, though every server library
// carries its own copies of the static platform libraries.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyCtlTestSupport.h"
#include "SelectDlg.h"
#include "SelectDlgProbe.h"
#include "testsupport/MachineRoot.h"
#include "vort/MachineRoot.h"
#include "vort/ui/UiService.h"

namespace {

using keyctl_test::KeyCtlTest;
using vort::ui::DialogAnswer;
using vort::ui::DialogRequest;
using vort::ui::ScriptedUiScope;

class SelectDlgComTest : public KeyCtlTest {
protected:
    // Registers the probe library's class as regsvr32 would write its key.
    void RegisterProbe() {
        const std::string key =
            "SOFTWARE\\Classes\\CLSID\\" + vort::comtest::GuidText(keyctl_test::CLSID_SelectDlgProbe) + "\\InprocServer32";
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        const std::string path = VORT_SELECTDLG_PROBE;
        EXPECT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>(path.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
};

TEST_F(SelectDlgComTest, TheProgramsScriptAnswersTheDialogOfALoadedServerLibrary) {
    RegisterProbe();
    ScriptedUiScope ui;
    ui.Answer(DialogAnswer::Choice(1, keyctl::kSelectDlgView));
    ui.AnswerButton(IDOK);  // the open request of the viewed certificate
    ui.Answer(DialogAnswer::Choice(1, IDOK));
    keyctl_test::ISelectDlgProbe* probe =
        Create<keyctl_test::ISelectDlgProbe>(keyctl_test::CLSID_SelectDlgProbe, keyctl_test::IID_ISelectDlgProbe);
    ASSERT_NE(probe, nullptr);
    LONG result = 0, selection = 99, tableIndex = -1;
    ASSERT_EQ(probe->Choose(&result, &selection, &tableIndex), S_OK);
    probe->Release();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(selection, 1);
    EXPECT_EQ(tableIndex, 2) << "the encryption certificate is filtered out";
    EXPECT_EQ(ui.Pending(), 0u);

    const std::vector<DialogRequest> shown = ui.Shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].kind, vort::ui::kCertList);
    EXPECT_EQ(shown[0].items.size(), 2u);
    // The library's calls of shell32 reach the same service.
    EXPECT_EQ(shown[1].kind, vort::ui::kOpenDocument);
    EXPECT_NE(shown[1].text.find("\\AppData\\Local\\certtmp.cer"), std::string::npos) << shown[1].text;
    EXPECT_EQ(vort::test::ReadFileBytes(vort::MapPath(shown[1].text)), "MIICCCCC");
    EXPECT_EQ(shown[2].kind, vort::ui::kCertList);
}

TEST_F(SelectDlgComTest, KeyctlCarriesNoUiServiceOfItsOwn) {
    RegisterKeyCtl();
    keyctl::ICert* cert = Create<keyctl::ICert>(keyctl::CLSID_Cert, keyctl::IID_ICert);
    ASSERT_NE(cert, nullptr);
    void* keyctl = dlopen(KeyCtlPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(keyctl, nullptr) << "keyctl.dll is loaded";
    // The service that keyctl.dll reaches is the one this program reaches.
    EXPECT_EQ(dlsym(keyctl, "_ZN4vort2ui9UiService8InstanceEv"), reinterpret_cast<void*>(&vort::ui::UiService::Instance));
    dlclose(keyctl);
    cert->Release();
}

}  // namespace
