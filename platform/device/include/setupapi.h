// SetupAPI's device-information names over the present-device list (vort/device/PresentDevices.h):
// the set of all present devices and each device's hardware-ID property; and the CD-ROM device
// interfaces (vort/device/CdromInterfaces.h) with their paths. Other classes, properties and
// flags are not offered.
#pragma once

#include <windows.h>

typedef void* HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;  // sizeof(SP_DEVINFO_DATA)
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}
static const GUID GUID_DEVINTERFACE_CDROM = {0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DATA)
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

#define SPINT_ACTIVE 0x00000001

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001

// The present devices (Flags must hold DIGCF_PRESENT and DIGCF_ALLCLASSES; ClassGuid, Enumerator
// and hwndParent are not read), or with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE and
// GUID_DEVINTERFACE_CDROM the present CD-ROM interfaces; INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for other flags
// or ERROR_INVALID_DATA when no device list can be had.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
// The MemberIndex-th device (from 0); FALSE with ERROR_NO_MORE_ITEMS past the last one,
// ERROR_INVALID_USER_BUFFER when cbSize is not sizeof(SP_DEVINFO_DATA).
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// SPDRP_HARDWAREID: the device's hardware IDs as REG_MULTI_SZ (each ID zero-terminated, one more
// zero at the end). RequiredSize (when given) receives the size; a buffer too small gives FALSE with
// ERROR_INSUFFICIENT_BUFFER. Other properties: FALSE with ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
// The MemberIndex-th interface of a CD-ROM interface set (DeviceInfoData must be null,
// InterfaceClassGuid GUID_DEVINTERFACE_CDROM); FALSE with ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The interface's path; RequiredSize (when given) receives the size the detail block needs; a
// null or too small block gives FALSE with ERROR_INSUFFICIENT_BUFFER; a wrong cbSize
// ERROR_INVALID_USER_BUFFER. DeviceInfoData is not filled.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
