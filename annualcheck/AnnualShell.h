// The small shared operations of the annual inspection tool: its log file, the time stamp of its
// lines, the key-driver table of "./Data/Driver.ini" matched against the present devices, the
// machine's native bitness and the key control's log file "D:\zuxenroll.log".
// Every file is named relative to the current folder, the tool's installation folder.
#pragma once

#include <string>

#include "tokenapi/keyaccess/GM_KeyApi.h"

namespace annualcheck {

// Appends "\r\n" + time + ">>>>" + text + "\r\n" to "./annualcheck/annualcheck.log" (nothing when
// its folder is missing) and writes the text to the debug output.
void WriteLogLine(const std::string& text);
// The current local date and time as "yyyy-MM-dd hh:mm:ss".
std::string LogTimestamp();
// The key-driver record of a present key: every device's first hardware ID, lower-cased, is
// searched for each record's PROPERTY, the last match over all devices and records winning; a
// record with an empty PROPERTY matches nothing. 1 whenever the device list could be read (the
// record stays empty when no key matched), 164 when it could not. The table is read once per
// process (DRIVER1 to DRIVER16 at most).
int FindKeyDriver(KeyDriverEntry* record);
// Forgets the table read, so the next FindKeyDriver reads the file again (tests).
void ResetKeyDriverTable();
// 64 on a 64-bit machine, else 32.
int NativeBitness();
// Creates "D:\zuxenroll.log" when it is missing and logs what it found or did.
void EnsureControlLogFile();

}  // namespace annualcheck
