// Signed server lists and the check of a file against one.
#include "update/common/SignedList.h"

#include <windows.h>
#include <sys/stat.h>

#include <cstdio>

#include "update/common/FileLogger.h"
#include "vort/MachineRoot.h"

namespace vort::update {

std::string SignedListOf(const std::string& copyListPath) { return copyListPath + ".signed"; }

std::string SignedList::Reason() const {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    switch (status) {
    case 0: return "signed by the publisher";
    case TRUST_E_NOSIGNATURE: return std::string("no readable signature (") + code + ")";
    case TRUST_E_BAD_DIGEST: return std::string("signature does not match the list (") + code + ")";
    case CERT_E_EXPIRED: return std::string("signer or publisher outside its validity (") + code + ")";
    case CERT_E_UNTRUSTEDROOT: return std::string("signer is not the publisher nor issued by it (") + code + ")";
    case CERT_E_WRONG_USAGE: return std::string("signer is not meant for code signing (") + code + ")";
    // Takes in the status a SignedList starts with, which stays when the file is missing or too
    // long, and the one set for a signed list that does not parse; the code in brackets is the
    // same for both.
    default: return std::string("list missing, too long or not readable (") + code + ")";
    }
}

std::optional<std::string> SignedList::HashOf(const UpdateFileItem& item) const {
    const std::string key = CanonicalLocalPath(LocalFileOf(item));
    // The first entry naming the file decides, and a later duplicate with another HASH is not
    // reached. An entry with an empty HASH is still returned, as an empty string, which
    // IsVerifiedFile then refuses.
    for (const UpdateFileItem& e : list.entries) {
        // PATH "Driver" and "Driver/" name one folder, as the copier reads them.
        if (CanonicalLocalPath(InstalledFileOf(e)) == key) return e.HASH;
    }
    return std::nullopt;
}

SignedList ReadSignedList(const std::string& path, const Publisher& publisher) {
    SignedList out;
    struct stat st;
    // A folder, a missing file or an oversized one is turned away before any signature work, and
    // the status keeps its refusing initial value.
    if (::stat(vort::MapPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > kMaxListBytes)
        return out;
    out.status = publisher.Verify(path);
    // Entries are parsed only after this point, so a list with a bad signature comes back empty as
    // well as refused.
    if (out.status != 0) return out;
    out.list = ReadServerList(path);
    // A good signature over text that is not well-formed must not leave status at 0, since ok()
    // looks at nothing else.
    if (!out.list.ok) out.status = TRUST_E_SUBJECT_NOT_TRUSTED;
    return out;
}

bool IsVerifiedFile(const std::string& path, const std::string& hash, const Publisher& publisher) {
    auto md5 = FileMd5(path);
    // FileMd5 yields lower-case digits and the comparison is exact, so a HASH in capitals does not
    // match. The signature is checked only once the MD5 agrees.
    return md5 && !hash.empty() && *md5 == hash && publisher.Verify(path) == 0;
}

std::string PlaceNewCopier(const std::string& copyListPath, FileLogger& log) {
    static constexpr const char* kNewCopier = "./update/vort/update.exe.tmp";
    static constexpr const char* kCopier = "./update.exe";
    if (GetFileAttributesA(kNewCopier) == INVALID_FILE_ATTRIBUTES) {
        log.LogVerbose("z==%d", static_cast<int>(ERROR_FILE_NOT_FOUND));
        log.LogVerbose("./update/vort/update.exe.tmp no have");
        return kCopier;
    }
    const Publisher publisher;
    SignedList list = ReadSignedList(SignedListOf(copyListPath), publisher);
    // PATH stays empty, so the lookup key is plain "update.exe": a list entry with PATH "./"
    // matches, one with PATH "Data" does not.
    UpdateFileItem copierEntry;
    copierEntry.NAME = "update.exe";
    std::optional<std::string> hash = list.ok() ? list.HashOf(copierEntry) : std::nullopt;
    if (!list.ok()) log.LogVerbose("signed list refused: %s", list.Reason().c_str());
    if (!hash || !IsVerifiedFile(kNewCopier, *hash, publisher)) {
        log.LogVerbose("./update/vort/update.exe.tmp does not verify, left aside");
        return kCopier;
    }
    // The signature is copied only after the program itself was, and a failure of either makes the
    // whole step count as failed.
    const BOOL copied = CopyFileA(kNewCopier, kCopier, FALSE) &&
                        CopyFileA((std::string(kNewCopier) + ".p7s").c_str(), (std::string(kCopier) + ".p7s").c_str(), FALSE);
    log.LogVerbose("z==%d", copied ? 0 : static_cast<int>(GetLastError()));
    if (!copied) return kNewCopier;  // verified, so it may run from where it lies
    // The downloaded pair is removed only after both copies succeeded, because the failure path
    // above still runs the copier from there.
    DeleteFileA(kNewCopier);
    DeleteFileA((std::string(kNewCopier) + ".p7s").c_str());
    return kCopier;
}

}  // namespace vort::update
