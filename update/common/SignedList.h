// The trust of an update run: the installation's publisher certificate, read once before anything
// is fetched or copied, and server lists accepted only with a detached signature ("<list>.p7s")
// that verifies against it. The MD5s of a signed list are what every file it names is checked
// against; the downloader keeps the list it fetched, with its signature, beside the copy list it
// writes, so that the copier and the launcher check against the signed list, never against the
// copy list alone.
#pragma once

#include <wintrust.h>

#include <optional>
#include <string>

#include "update/common/UpdateList.h"

namespace vort::update {

// data/publisher.cer of the working folder as it was when constructed.
class Publisher {
public:
    Publisher() : cert_(vort::ReadPublisherCertificate()) {}
    ~Publisher() {
        if (cert_ != nullptr) CertFreeCertificateContext(cert_);
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    PCCERT_CONTEXT get() const { return cert_; }
    // vort::VerifyFileSignature against this publisher.
    LONG Verify(const std::string& path) const { return vort::VerifyFileSignature(path.c_str(), cert_); }

private:
    PCCERT_CONTEXT cert_;
};

// The signed list kept beside a copy list: "<copy list>.signed", its signature "<copy list>.signed.p7s".
std::string SignedListOf(const std::string& copyListPath);

// A server list read only after its signature verified.
struct SignedList {
    LONG status = TRUST_E_SUBJECT_NOT_TRUSTED;  // 0 when the list verified and was read
    ServerList list;

    bool ok() const { return status == 0; }
    // Why the list was refused, for the daily log.
    std::string Reason() const;
    // The list's HASH for the entry's local file (PATH + NAME in CanonicalLocalPath's spelling);
    // nothing when the list does not name that file.
    std::optional<std::string> HashOf(const UpdateFileItem& item) const;
};

// Verifies path + ".p7s" over the list's bytes against the publisher, then reads the list. A
// list missing, longer than kMaxListBytes or not well-formed is refused like a bad signature.
SignedList ReadSignedList(const std::string& path, const Publisher& publisher);

// A file may be run or registered only when its MD5 equals hash and its detached signature
// (file + ".p7s") verifies against the publisher.
bool IsVerifiedFile(const std::string& path, const std::string& hash, const Publisher& publisher);

class FileLogger;

// The copier to run on a copy list. A downloaded copier ("./update/vort/update.exe.tmp") replaces
// "./update.exe" (with its signature) only when the signed list kept beside the copy list names
// update.exe with that file's MD5 and its signature verifies; a verified one that cannot be
// copied runs from where it lies. An unverified one is left aside and "./update.exe" runs.
std::string PlaceNewCopier(const std::string& copyListPath, FileLogger& log);

}  // namespace vort::update
