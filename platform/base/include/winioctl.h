// Device control requests that the platform's disk devices answer (platform/device): the
// drive-identification requests of ATA drives and the storage property query. The records keep
// the byte layout callers of the system's own interface expect (packed where that interface is).
#pragma once

#include "vort/win/Types.h"

#define SMART_GET_VERSION 0x00074080u
#define SMART_RCV_DRIVE_DATA 0x0007C088u
// Second names for the same two numbers, so a switch can list just one name of each pair; both
// together would be duplicate cases.
#define DFP_GET_VERSION SMART_GET_VERSION
#define DFP_RECEIVE_DRIVE_DATA SMART_RCV_DRIVE_DATA
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define IOCTL_SCSI_MINIPORT 0x0004D008u
#define IOCTL_SCSI_MINIPORT_IDENTIFY 0x001B0501u

#define ID_CMD 0xEC        // IDENTIFY DEVICE
#define ATAPI_ID_CMD 0xA1  // IDENTIFY PACKET DEVICE
#define IDENTIFY_BUFFER_SIZE 512

#pragma pack(push, 1)
typedef struct _GETVERSIONINPARAMS {
    BYTE bVersion;
    BYTE bRevision;
    BYTE bReserved;
    BYTE bIDEDeviceMap;
    DWORD fCapabilities;
    DWORD dwReserved[4];
} GETVERSIONINPARAMS;

typedef struct _IDEREGS {
    BYTE bFeaturesReg;
    BYTE bSectorCountReg;
    BYTE bSectorNumberReg;
    BYTE bCylLowReg;
    BYTE bCylHighReg;
    BYTE bDriveHeadReg;
    BYTE bCommandReg;
    BYTE bReserved;
} IDEREGS;

// Packing matters here: the fields take 4 + 8 + 1 + 3 + 16 + 1 = 33 bytes, where default alignment
// would round the size up to 36.
typedef struct _SENDCMDINPARAMS {
    DWORD cBufferSize;
    IDEREGS irDriveRegs;
    BYTE bDriveNumber;
    BYTE bReserved[3];
    DWORD dwReserved[4];
    BYTE bBuffer[1];
} SENDCMDINPARAMS;

typedef struct _DRIVERSTATUS {
    BYTE bDriverError;
    BYTE bIDEError;
    BYTE bReserved[2];
    DWORD dwReserved[2];
} DRIVERSTATUS;

typedef struct _SENDCMDOUTPARAMS {
    DWORD cBufferSize;
    DRIVERSTATUS DriverStatus;
    // The first byte of a longer buffer that follows the 16-byte head. A reply carrying
    // IDENTIFY_BUFFER_SIZE bytes therefore needs 16 + 512 = 528 bytes, which is
    // sizeof(SENDCMDOUTPARAMS) - 1 + 512.
    BYTE bBuffer[1];
} SENDCMDOUTPARAMS;
#pragma pack(pop)

// Lies outside the packed region, yet has no padding: 4 + 8 + 4 * 4 = 28 bytes, with the DWORDs on
// 4-byte boundaries.
typedef struct _SRB_IO_CONTROL {
    DWORD HeaderLength;
    BYTE Signature[8];
    DWORD Timeout;
    DWORD ControlCode;
    DWORD ReturnCode;
    DWORD Length;
} SRB_IO_CONTROL;

enum STORAGE_PROPERTY_ID { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE { PropertyStandardQuery = 0 };

typedef struct _STORAGE_PROPERTY_QUERY {
    DWORD PropertyId;
    DWORD QueryType;
    BYTE AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY;

typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BYTE RemovableMedia;
    BYTE CommandQueueing;
    // The four offsets count bytes from the start of this descriptor to zero-terminated texts, and
    // 0 means that the device gives no such text.
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    DWORD BusType;
    DWORD RawPropertiesLength;
    // Starts at byte 36, while sizeof is 40 because of the padding at the end. Compute positions
    // from the field's offset, not from sizeof.
    BYTE RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR;
