// keydisk: the CD-ROM partition of the authority's USB keys. Every function finds the key among
// the CD-ROM interfaces, opens it, sends its vendor commands and closes it again; 1 on success,
// 0 on any failure (no code or text is kept). Exported by name.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define KEYDISK_API extern "C" __attribute__((visibility("default")))
#else
#define KEYDISK_API extern "C"
#endif

// The key's status: w0, 3 - w1, w3, w6 (the CD-ROM area in sectors), w5, w4, and w7 (-64 when
// flag 0x08 is clear); null pointers are skipped.
KEYDISK_API int UKeyGetStatus(int32_t* p1, int32_t* p2, int32_t* p3, int32_t* p4, int32_t* p5, int32_t* p6,
                              int32_t* p7);
// Writes the image file (path in the system code page) to the CD-ROM area when it fits.
KEYDISK_API int UKeyWriteCD(const char* imagePath);
// Sets the four area sizes; e is not used.
KEYDISK_API int UKeySetSize(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
