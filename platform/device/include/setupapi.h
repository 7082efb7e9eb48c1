// SetupAPI's device-information names over the present-device list (vort/device/PresentDevices.h):
// the set of all present devices and each device's hardware-ID property. Other classes,
// properties and flags are not offered.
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

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001

// The present devices (Flags must hold DIGCF_PRESENT and DIGCF_ALLCLASSES; ClassGuid, Enumerator
// and hwndParent are not read); INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for other flags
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
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
