#include "setupapi.h"

#include <cstring>
#include <string>
#include <vector>

#include "vort/device/PresentDevices.h"

#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

namespace {

struct DeviceInfoSet {
    static constexpr unsigned kMagic = 0x53444931;  // "SDI1"
    unsigned magic = kMagic;
    std::vector<vort::device::PresentDevice> devices;
};

DeviceInfoSet* SetOf(HDEVINFO h) {
    auto* set = static_cast<DeviceInfoSet*>(h);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || set->magic != DeviceInfoSet::kMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID*, LPCSTR, HWND, DWORD Flags) {
    if ((Flags & (DIGCF_PRESENT | DIGCF_ALLCLASSES)) != (DIGCF_PRESENT | DIGCF_ALLCLASSES) ||
        (Flags & DIGCF_DEVICEINTERFACE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceInfoSet;
    if (!vort::device::EnumeratePresentDevices(set->devices)) {
        delete set;
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInfoData->ClassGuid = GUID{};
    DeviceInfoData->DevInst = MemberIndex + 1;
    DeviceInfoData->Reserved = MemberIndex;
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ||
        DeviceInfoData->Reserved >= set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Property != SPDRP_HARDWAREID) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::string multi;
    for (const std::string& id : set->devices[DeviceInfoData->Reserved].hardwareIds) {
        multi += id;
        multi += '\0';
    }
    multi += '\0';
    if (PropertyRegDataType != nullptr) *PropertyRegDataType = REG_MULTI_SZ;
    if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(multi.size());
    if (PropertyBuffer == nullptr || PropertyBufferSize < multi.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(PropertyBuffer, multi.data(), multi.size());
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    set->magic = 0;
    delete set;
    return TRUE;
}
