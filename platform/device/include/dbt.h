// Device-change message of a window and the event codes it carries in wParam.
#pragma once

#define WM_DEVICECHANGE 0x0219

#define DBT_DEVNODES_CHANGED 0x0007
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004
