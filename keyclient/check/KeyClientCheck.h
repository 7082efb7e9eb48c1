// keyclient's check and fix interface. The nine exports (C linkage, names unchanged) serve
// keyclient and outside programs that load libkeyclientcheck.so by name; the three operations
// below them are keyclient's own. Every path is relative to the working folder, which must be
// the installation folder. Each operation returns 1 or 0 and reports through `errorCode` (the
// step that failed) and `statusCode` (the step that succeeded, then its own outcome), clearing
// neither (codes: CheckCodes.h).
//
// The fix operations write repair lists into "Update" (made when missing): FVeri_UpdateFileList.xml
// and OVeri_UpdateFileList.xml, in the update-list format that vort::update::ReadServerList reads.
#pragma once

#include "keyclient/check/KeyClientCheckApi.h"

extern "C" {

// Every entry of "Files/keyclientFileList.xml" (the count is the root's first attribute) exists
// where the copier puts it (PATH, "/" when PATH has no closing separator, NAME) and has the
// listed MD5. 163: the list is missing or not well-formed; 101: an entry is missing, differs, or
// is one the chain never handles (a value past its width, a path leaving the folder).
KEYCLIENTCHECK_API int CheckFile(int* errorCode, int* statusCode);
// Every service of "Data\NetWork.ini" accepts a TCP connection within its TIMEOUT (ms); else 106.
KEYCLIENTCHECK_API int CheckNetWork(int* errorCode, int* statusCode);
// enrolhost's MR_Enroll, then MR_ECCEnroll, registered as expected: 113; else 112.
KEYCLIENTCHECK_API int CheckOcx(int* errorCode, int* statusCode);
// Every control of "keyclientActiveConfig.xml" (when present) is registered, has the listed MD5
// and loads; the digest is compared before the library is loaded.
KEYCLIENTCHECK_API int CheckOcxFromXml(int* errorCode, int* statusCode);
// Lists every failing client file in "Update/FVeri_UpdateFileList.xml": 160; nothing failed: 162;
// no client list: 163. A list that cannot be saved gives 0 with `statusCode` unchanged.
KEYCLIENTCHECK_API int FixFile(int* errorCode, int* statusCode);
// Checks the network again: 162 when reachable, else 161; always 0.
KEYCLIENTCHECK_API int FixNetWork(int* errorCode, int* statusCode);
// Lists the unregistered cryptoctl, Word and Excel seal controls in
// "Update/OVeri_UpdateFileList.xml": 160; all registered: 162.
KEYCLIENTCHECK_API int FixOcx(int* errorCode, int* statusCode);
KEYCLIENTCHECK_API int GetClientFileCount();
KEYCLIENTCHECK_API int GetClientFileList();

}  // extern "C"

// "VORTRootCerts.dll" loads, exports MR_CheckRootCerts and that returns 0.
KEYCLIENTCHECK_API int CheckRootCert(int* errorCode, int* statusCode);
// The inserted key's CSP is registered and, when "GetDriver.dll" answers, its driver is at the
// listed VERSION. 164: no device list; 165: no known key; 120: not installed or other version.
KEYCLIENTCHECK_API int CheckKeyDriver(int* errorCode, int* statusCode);
// As CheckKeyDriver, but the version alone decides when "GetDriver.dll" answers; copies the
// record's SETUPNAME into setupName (at least 64 bytes), emptied first.
KEYCLIENTCHECK_API int CheckKeyDriverEx(int* errorCode, int* statusCode, char* setupName);
