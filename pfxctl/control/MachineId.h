// The machine identifiers that bind a file certificate to its computer: the hard-disk serial
// (IDENTIFY records and the storage descriptor of "\\.\PhysicalDriveN", NT family only) and the
// network adapter's address. The held disk identity is process-wide, as is the reader's.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace pfxctl {

// Words first..last of an IDENTIFY record as text, high byte first, trailing white space removed.
std::string IdentifyWordsToText(const uint16_t* record, int first, int last);
// The text at `offset` of a storage descriptor of `size` bytes (hex pairs or plain text, see the
// source); empty for an offset of 0 or one outside the bytes.
std::string DecodeStorageText(DWORD offset, const BYTE* descriptor, DWORD size, bool swap);

// The disk serial text without spaces (at most 127 characters); whether a method read a drive.
bool ReadDiskSerial(std::string& text);
// "%02X" x 6 + "\n" of the first qualifying adapter; 1 when one was found, else 0.
int ReadAdapterMac(std::string& text);

}  // namespace pfxctl
