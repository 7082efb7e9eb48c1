/*
 * Answers SetupAPI calls from a snapshot taken once. SetupDiGetClassDevsA fills a heap-allocated
 * set with either present devices or CD-ROM interfaces and hands its address out as the HDEVINFO.
 * The enumeration calls write a member's index into the Reserved field of the caller's structure,
 * and the property and detail calls read that index back to find the entry. Calls that take a
 * handle pass it through SetOf first. SetupDiDestroyDeviceInfoList frees the set, so it must be
 * the last call on a handle.
 */
#include "setupapi.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "vort/device/CdromInterfaces.h"
#include "vort/device/PresentDevices.h"

#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

namespace {

struct DeviceInfoSet {
    static constexpr unsigned kMagic = 0x53444931;  // "SDI1"
    unsigned magic = kMagic;
    std::vector<vort::device::PresentDevice> devices;
    // Tells which list was filled. An interface set keeps devices empty, so SetupDiEnumDeviceInfo
    // on it ends at index 0 with ERROR_NO_MORE_ITEMS; a device set is refused by the interface
    // calls with ERROR_INVALID_PARAMETER.
    bool interfaces = false;  // a CD-ROM interface set
    std::vector<vort::device::CdromInterface> cdroms;
};

// Turns a handle back into its set, or sets ERROR_INVALID_HANDLE and returns null, so callers can
// return FALSE without setting an error themselves. The two sentinel values must be tested before
// magic is read, because neither points to a set.
DeviceInfoSet* SetOf(HDEVINFO h) {
    auto* set = static_cast<DeviceInfoSet*>(h);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || set->magic != DeviceInfoSet::kMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR, HWND, DWORD Flags) {
    if ((Flags & DIGCF_DEVICEINTERFACE) != 0) {
        // The interface form needs DIGCF_PRESENT and refuses DIGCF_ALLCLASSES: flags 0x12 pass,
        // 0x10 and 0x16 do not.
        if ((Flags & DIGCF_PRESENT) == 0 || (Flags & DIGCF_ALLCLASSES) != 0 || ClassGuid == nullptr ||
            std::memcmp(ClassGuid, &GUID_DEVINTERFACE_CDROM, sizeof(GUID)) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        auto* set = new DeviceInfoSet;
        set->interfaces = true;
        if (!vort::device::EnumerateCdromInterfaces(set->cdroms)) {
            // The caller gets no handle on failure, so the set has to be freed here. A successful
            // enumeration that finds nothing still gives a valid, empty set.
            delete set;
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
        return set;
    }
    // Both bits must be present: 0x06 passes, 0x02 alone is refused.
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
    // The caller must fill cbSize before the call. It is checked before the index, so a wrong size
    // is reported even past the end of the list.
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInfoData->ClassGuid = GUID{};
    // DevInst counts from 1 while Reserved keeps the index from 0: member 0 gets DevInst 1 and
    // Reserved 0. Later lookups use only Reserved.
    DeviceInfoData->DevInst = MemberIndex + 1;
    DeviceInfoData->Reserved = MemberIndex;
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    // Reserved comes back through the caller's memory, so it is checked against the list again
    // before it is used as an index.
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ||
        DeviceInfoData->Reserved >= set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Property != SPDRP_HARDWAREID) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // A std::string can hold embedded zeros, so size() counts the whole block. The IDs "USB\A1"
    // and "USB\A" take 7 + 6 bytes and the closing zero makes 14; a device without IDs gives a
    // single zero byte.
    std::string multi;
    for (const std::string& id : set->devices[DeviceInfoData->Reserved].hardwareIds) {
        multi += id;
        multi += '\0';
    }
    multi += '\0';
    // Type and size are written before the buffer check, so a first call with a null buffer learns
    // the size to allocate, although it returns FALSE.
    if (PropertyRegDataType != nullptr) *PropertyRegDataType = REG_MULTI_SZ;
    if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(multi.size());
    if (PropertyBuffer == nullptr || PropertyBufferSize < multi.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(PropertyBuffer, multi.data(), multi.size());
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (!set->interfaces || DeviceInfoData != nullptr || InterfaceClassGuid == nullptr ||
        std::memcmp(InterfaceClassGuid, &GUID_DEVINTERFACE_CDROM, sizeof(GUID)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= set->cdroms.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInterfaceData->InterfaceClassGuid = GUID_DEVINTERFACE_CDROM;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    DeviceInterfaceData->Reserved = MemberIndex;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (!set->interfaces || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved >= set->cdroms.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = set->cdroms[DeviceInterfaceData->Reserved].path;
    // Counts from the offset of DevicePath, not from sizeof, because the structure already holds
    // one character and may end in padding. With DevicePath at offset 4, a path of 20 characters
    // needs 4 + 20 + 1 = 25 bytes.
    const size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1;
    if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(needed);
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Checked only now, when the block is known to exist and to be large enough to read cbSize. A
    // size query with a null block therefore never reaches this check.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    ::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    set->magic = 0;
    delete set;
    return TRUE;
}
