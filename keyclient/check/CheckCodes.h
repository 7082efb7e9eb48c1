// The codes of keyclient's support, check and fix functions, written to the `errorCode` and
// `statusCode` pair (never cleared on entry: a value no step writes keeps the caller's).
#pragma once

namespace keyclient::check {

enum Code : int {
    kFileExists = 100,          // existence step passed
    kFileMissing = 101,         // existence step failed; a client file missing or differing
    kNetworkUnreachable = 106,  // a network service does not accept a TCP connection
    kNotRegistered = 112,       // registration step failed; an enrollment control not registered
    kRegistered = 113,          // registration step passed; both enrollment controls registered
    kDriverNotInstalled = 120,  // the key driver is not installed or not at the listed version
    kCannotDigest = 125,        // digest step failed: the file cannot be opened or read
    kDigested = 130,            // digest step passed
    kListWritten = 160,         // a repair list was written
    kStillUnreachable = 161,    // the network is still unreachable
    kNothingToRepair = 162,     // nothing to repair; the network is reachable (FixNetWork)
    kClientListMissing = 163,   // "Files/keyclientFileList.xml" is missing or not well-formed
    kNoDeviceList = 164,        // the list of devices cannot be read
    kNoKnownKey = 165,          // no present device matches a record of the driver table
};

// Writes a code through a caller's pointer when one is given.
inline void Put(int* where, int code) {
    if (where != nullptr) *where = code;
}

}  // namespace keyclient::check
