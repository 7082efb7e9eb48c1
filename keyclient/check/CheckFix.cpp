// The check and fix interface. The client file list is read with the update chain's own reader;
// its entry count is the root's first attribute, whatever its name. A file is looked for where
// the copier puts it (PATH with a closing "/", then NAME), and an entry the chain would refuse
// (a value past its width, a path that leaves the installation folder) is never opened nor
// listed for repair.
#include "keyclient/check/KeyClientCheck.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keyclient/check/CXmlHelper.h"
#include "keyclient/check/CheckCodes.h"
#include "keyclient/check/KeyDriverTable.h"
#include "keyclient/check/SupportFunctions.h"
#include "keyclient/check/SystemServices.h"
#include "update/common/UpdateList.h"
#include "vort/MachineRoot.h"

using namespace keyclient::check;
using vort::update::UpdateFileItem;

namespace {

constexpr const char* kClientList = "Files/keyclientFileList.xml";
constexpr const char* kRepairFolder = "Update";
constexpr const char* kFileRepairList = "Update/FVeri_UpdateFileList.xml";
constexpr const char* kOcxRepairList = "Update/OVeri_UpdateFileList.xml";
constexpr const char* kNetworkIni = "Data\\NetWork.ini";
constexpr const char* kActiveConfig = "keyclientActiveConfig.xml";
constexpr const char* kMismatchTrace = "哈希不一致!   return;";

// The widths of a client list entry (bytes, without the terminator).
constexpr size_t kNameWidth = 127, kPathWidth = 127, kLocalWidth = 127, kHashWidth = 255, kUrlPathWidth = 511,
                 kRegWidth = 15, kActionWidth = 15, kTypeWidth = 7;

struct Control {
    const char* registration;  // below HKEY_CLASSES_ROOT
    const char* clsid;
    const char* file;          // its name in a repair list
};
constexpr Control kMrEnroll{"enrolhost.MR_Enroll.1\\CLSID", "{5E82C3F3-8E20-467B-9374-119C25D9227F}", nullptr};
constexpr Control kMrEccEnroll{"enrolhost.MR_ECCEnroll.1\\CLSID", "{44D73280-DA0F-4078-8F8B-B0D0C57A4A5B}", nullptr};
constexpr Control kCryptoctl{"CRYPTOCTL.cryptoctlCtrl.2\\CLSID", "{23A3228C-2EFF-4B35-B978-D63809E1EA60}", "cryptoctl.ocx"};
constexpr Control kExcelSeal{"XSExcelSignature.Seal\\CLSID", "{B873B01A-3D6A-4976-89AD-4EFDDBA351F4}", "XSExcelSignature.ocx"};
constexpr Control kWordSeal{"XSWordSignature.SealAx\\CLSID", "{534FF6CE-4BEA-4B5A-95B9-E4A91C0887A1}", "XSWordSignature.ocx"};

// The client file list: the entries due (at most the count of the first attribute).
struct ClientList {
    std::vector<UpdateFileItem> entries;
};

// Existence step on the list, then its reading; a list that is not well-formed counts as
// missing. statusCode 163 when it cannot be had.
bool ReadClientList(ClientList& out, int* errorCode, int* statusCode) {
    if (!fileExists(kClientList, errorCode, statusCode)) {
        Put(statusCode, kClientListMissing);
        return false;
    }
    vort::update::ServerList list = vort::update::ReadServerList(kClientList);
    if (!list.ok) {
        Put(statusCode, kClientListMissing);
        return false;
    }
    long count = list.attributeOrder.empty() ? 0 : std::atol(list.attributeOrder.front().second.c_str());
    if (count < 0) count = 0;
    for (size_t i = 0; i < list.entries.size() && static_cast<long>(i) < count; ++i) out.entries.push_back(list.entries[i]);
    return true;
}

// PATH as the copier takes it: a closing "/" unless it has a separator there already.
UpdateFileItem AsCopierPlacesIt(UpdateFileItem item) {
    if (!item.PATH.empty() && item.PATH.back() != '/' && item.PATH.back() != '\\') item.PATH += '/';
    return item;
}

// Whether the chain handles an entry at all: every value within its width and the local file
// inside the installation folder.
bool IsCheckable(const UpdateFileItem& item) {
    return item.NAME.size() <= kNameWidth && item.PATH.size() <= kPathWidth &&
           vort::update::LocalFileOf(item).size() <= kLocalWidth && item.HASH.size() <= kHashWidth &&
           item.URLPATH.size() <= kUrlPathWidth && item.REG.size() <= kRegWidth &&
           item.ACTION.size() <= kActionWidth && item.TYPE.size() <= kTypeWidth &&
           vort::update::IsAcceptableEntry(item);
}

// The existence and digest steps on an entry's local file, then the comparison with HASH.
// digestEvenIfMissing: the digest step runs after a failed existence step too (FixFile).
bool IsCurrent(const UpdateFileItem& item, int* errorCode, int* statusCode, bool digestEvenIfMissing) {
    const std::string local = vort::update::LocalFileOf(item);
    const bool exists = fileExists(local.c_str(), errorCode, statusCode) != 0;
    if (!exists && !digestEvenIfMissing) return false;
    char md5[33] = {};
    if (!fileMd5(local.c_str(), md5, errorCode, statusCode)) return false;
    return exists && item.HASH == md5;
}

// Makes "Update" and writes a repair list into it; false when it cannot be saved.
bool SaveRepairList(const char* path, const std::vector<UpdateFileItem>& items) {
    CreateDirectoryA(kRepairFolder, nullptr);
    return vort::update::WriteFileList(path, items);
}

std::string IniText(const char* section, const char* key) {
    char buf[512] = {};
    GetPrivateProfileStringA(section, key, "", buf, sizeof buf, kNetworkIni);
    return buf;
}

// The registered library of a class: the default value (at most 199 bytes) of its
// InprocServer32 key under the machine's classes, in the 32-bit view on a 64-bit system.
std::string InprocServerOf(const std::string& clsid) {
    if (clsid.empty() || clsid.find('\\') != std::string::npos) return std::string();
    std::string key = "SOFTWARE\\Classes\\";
    if (GetOsBits() == 64) key += "Wow6432Node\\";
    key += "CLSID\\" + clsid + "\\InprocServer32";
    OutputDebugStringA(key.c_str());
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::string();
    char value[200] = {};
    DWORD type = 0, size = sizeof value - 1;
    std::string out;
    if (RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
        out.assign(value, strnlen(value, size));
    RegCloseKey(h);
    OutputDebugStringA(out.c_str());
    return out;
}

std::string FirstText(CXmlHelper& xml, TiXmlElement* start, const char* tag) {
    TiXmlElement* e = nullptr;
    if (!xml.FindElement(start, tag, e) || e == nullptr || e->GetText() == nullptr) return std::string();
    return e->GetText();
}

// The common part of the key-driver checks.
int KeyDriverCheck(int* statusCode, char* setupName, bool versionDecides) {
    if (setupName != nullptr) setupName[0] = 0;
    KeyDriverEntry entry{};
    int code = 0;
    if (!findKeyDriver(&entry, &code)) {
        Put(statusCode, kNoDeviceList);
        return 0;
    }
    if (entry.lID == 0) {
        Put(statusCode, kNoKnownKey);
        return 0;
    }
    if (setupName != nullptr) std::snprintf(setupName, sizeof entry.szSetupName, "%s", entry.szSetupName);
    KeyDriverEntry checked{};
    const bool csp = checkCspRegistered(&entry, &checked, statusCode) != 0;
    bool answered = false, sameVersion = false;
    if (HMODULE lib = LoadLibraryA("GetDriver.dll")) {
        using GetKeyDrv = const char* (*)(const char*);
        if (auto query = reinterpret_cast<GetKeyDrv>(GetProcAddress(lib, "MR_GetKeyDrv"))) {
            answered = true;
            const char* version = query(entry.provider);
            sameVersion = version != nullptr && std::strcmp(version, entry.version) == 0;
        }
        FreeLibrary(lib);
    }
    const bool pass = versionDecides ? (answered ? sameVersion : csp) : (csp && (!answered || sameVersion));
    if (!pass) {
        Put(statusCode, kDriverNotInstalled);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

int CheckFile(int* errorCode, int* statusCode) {
    ClientList list;
    if (!ReadClientList(list, errorCode, statusCode)) return 0;
    for (const UpdateFileItem& listed : list.entries) {
        const UpdateFileItem item = AsCopierPlacesIt(listed);
        if (!IsCheckable(item)) {
            Put(errorCode, kFileMissing);
            Put(statusCode, kFileMissing);
            return 0;
        }
        const std::string local = vort::update::LocalFileOf(item);
        if (!fileExists(local.c_str(), errorCode, statusCode)) {
            Put(statusCode, kFileMissing);
            return 0;
        }
        char md5[33] = {};
        if (!fileMd5(local.c_str(), md5, errorCode, statusCode)) {
            Put(statusCode, kFileMissing);
            return 0;
        }
        if (item.HASH != md5) {
            OutputDebugStringA((item.NAME + kMismatchTrace).c_str());
            Put(statusCode, kFileMissing);
            return 0;
        }
    }
    return 1;
}

int CheckNetWork(int*, int* statusCode) {
    const long count = std::atol(IniText("NETWORK", "SERVICECOUNT").c_str());
    for (long n = 1; n <= count; ++n) {
        char section[32];
        std::snprintf(section, sizeof section, "SERVICE%ld", n);
        ServiceRecord service{};
        std::snprintf(service.NAME, sizeof service.NAME, "%s", IniText(section, "NAME").c_str());
        std::snprintf(service.URL, sizeof service.URL, "%s", IniText(section, "URL").c_str());
        service.PORT = std::atoi(IniText(section, "PORT").c_str());
        service.RETRYCOUNT = std::atoi(IniText(section, "RETRYCOUNT").c_str());
        service.TIMEOUT = std::atoi(IniText(section, "TIMEOUT").c_str());
        if (!probeService(&service)) {
            Put(statusCode, kNetworkUnreachable);
            return 0;
        }
    }
    return 1;
}

int CheckOcx(int* errorCode, int* statusCode) {
    const bool ok = checkClassRegistration(kMrEnroll.registration, kMrEnroll.clsid, errorCode, statusCode) &&
                    checkClassRegistration(kMrEccEnroll.registration, kMrEccEnroll.clsid, errorCode, statusCode);
    Put(statusCode, ok ? kRegistered : kNotRegistered);
    return ok ? 1 : 0;
}

int CheckOcxFromXml(int* errorCode, int* statusCode) {
    if (GetFileAttributesA(kActiveConfig) == INVALID_FILE_ATTRIBUTES) return 1;
    std::string text;
    {
        std::ifstream in(vort::MapPath(kActiveConfig), std::ios::binary);
        text.resize(vort::update::kMaxListBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > vort::update::kMaxListBytes) return 0;
    }
    CXmlHelper xml;
    xml.Clear();
    xml.ParseText(text.c_str(), TIXML_ENCODING_LEGACY);
    std::vector<TiXmlElement*> files;
    xml.FindElements(xml.m_pRoot, "File", files);
    int result = 1;
    for (TiXmlElement* file : files) {
        const std::string clsid = FirstText(xml, file, "CLSID");
        const std::string md5 = FirstText(xml, file, "MD5");
        const std::string path = InprocServerOf(clsid);
        if (path.empty() || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            result = 0;
            break;
        }
        // Loading a library runs its code: only a file with the listed digest is loaded.
        char digest[33] = {};
        if (!fileMd5(path.c_str(), digest, errorCode, statusCode) || md5 != digest) {
            result = 0;
            break;
        }
        HMODULE lib = LoadLibraryA(path.c_str());
        if (lib == nullptr) {
            result = 0;
            break;
        }
        FreeLibrary(lib);
    }
    xml.Release();
    return result;
}

int FixFile(int* errorCode, int* statusCode) {
    ClientList list;
    if (!ReadClientList(list, errorCode, statusCode)) return 0;
    std::vector<UpdateFileItem> failing;
    for (const UpdateFileItem& listed : list.entries) {
        const UpdateFileItem item = AsCopierPlacesIt(listed);
        if (!IsCheckable(item)) {
            // The chain would refuse it: it is not listed, and nothing outside the folder is read.
            Put(errorCode, kFileMissing);
            continue;
        }
        if (!IsCurrent(item, errorCode, statusCode, true)) failing.push_back(item);
    }
    if (failing.empty()) {
        Put(statusCode, kNothingToRepair);
        return 0;
    }
    if (!SaveRepairList(kFileRepairList, failing)) return 0;
    Put(statusCode, kListWritten);
    return 1;
}

int FixNetWork(int* errorCode, int* statusCode) {
    Put(statusCode, CheckNetWork(errorCode, statusCode) ? kNothingToRepair : kStillUnreachable);
    return 0;
}

int FixOcx(int* errorCode, int* statusCode) {
    const bool cryptoctl = checkClassRegistration(kCryptoctl.registration, kCryptoctl.clsid, errorCode, statusCode);
    const bool excel = checkClassRegistration(kExcelSeal.registration, kExcelSeal.clsid, errorCode, statusCode);
    const bool word = checkClassRegistration(kWordSeal.registration, kWordSeal.clsid, errorCode, statusCode);
    std::vector<UpdateFileItem> failing;
    auto add = [&](const Control& c) {
        UpdateFileItem item;
        item.NAME = c.file;
        item.PATH = "Driver";
        item.REG = "1";
        item.ACTION = "1";
        item.TYPE = "4";
        failing.push_back(item);
    };
    if (!cryptoctl) add(kCryptoctl);
    if (!word) add(kWordSeal);
    if (!excel) add(kExcelSeal);
    if (failing.empty()) {
        Put(statusCode, kNothingToRepair);
        return 0;
    }
    if (!SaveRepairList(kOcxRepairList, failing)) return 0;
    Put(statusCode, kListWritten);
    return 1;
}

int GetClientFileCount() { return 1; }

int GetClientFileList() { return 1; }

}  // extern "C"

int CheckRootCert(int*, int*) {
    HMODULE lib = LoadLibraryA("VORTRootCerts.dll");
    if (lib == nullptr) return 0;
    int result = 0;
    using CheckRoots = int (*)();
    if (auto check = reinterpret_cast<CheckRoots>(GetProcAddress(lib, "MR_CheckRootCerts"))) result = check() == 0 ? 1 : 0;
    FreeLibrary(lib);
    return result;
}

int CheckKeyDriver(int*, int* statusCode) { return KeyDriverCheck(statusCode, nullptr, false); }

int CheckKeyDriverEx(int*, int* statusCode, char* setupName) { return KeyDriverCheck(statusCode, setupName, true); }
