// SCSI pass-through with the caller's own data buffer, as a CD-ROM interface's device handle
// answers it (DeviceIoControl with IOCTL_SCSI_PASS_THROUGH_DIRECT). The request is the structure,
// usually followed by a sense buffer in the same block: SenseInfoOffset counts from its start.
// On this system the request becomes SG_IO on the matching SCSI generic node (/dev/sg*).
#pragma once

#include <windows.h>

#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x0004D014u

#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;  // sizeof(SCSI_PASS_THROUGH_DIRECT)
    UCHAR ScsiStatus;  // out: the target's status byte (0 good, 2 check condition)
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;  // 6, 10, 12 or 16
    UCHAR SenseInfoLength;
    UCHAR DataIn;  // SCSI_IOCTL_DATA_*
    ULONG DataTransferLength;  // in: the buffer's length; out: the bytes moved
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;
