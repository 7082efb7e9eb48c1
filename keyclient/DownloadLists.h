// The lists the client fetches from the update server itself: the client file list of the file
// check, and the key-driver and web-control lists with the one file each needs. Every list is
// taken only with its detached signature ("<list>.p7s", fetched beside it) verifying against the
// installation's data/publisher.cer; a list that fails is never used nor kept. A downloaded file
// counts only when its MD5 is the entry's HASH and its own signature ("<file>.p7s", kept beside
// the temporary file for the copier) verifies as well.
//
// The two list threads write a single-entry copy list for the copier ("update/vortdriver.xml",
// "update/vortactivex.xml", text mode) and keep the signed list beside it ("<copy list>.signed"
// and its ".p7s"), where the copier checks the entry against it; then they broadcast their code on
// "UPDATER_VORT" (31026 failed, 31027 downloaded, 31033 downloaded for a key whose driver is
// missing or wrong). Files go to the temporary folder "Update/vort" under the chain's temporary
// names; nothing is written outside "Update" but the client list in "files".
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "update/common/FileLogger.h"
#include "update/common/SignedList.h"
#include "update/common/UpdateList.h"

class EnvIns;

namespace keyclient {

// Where a list thread finds what it reads of the page.
struct DownloadContext {
    std::shared_ptr<std::atomic<bool>> oldDriver;  // read once the copy list is written
    std::string programFolder;                     // the daily log's folder; empty: the program's
};

// "http://" + the update server host (data\network.ini) + path.
std::string UpdateServerUrl(const std::string& path);

// Fetches the list at url and its signature, and keeps both as path and path + ".p7s" only when
// the signature verifies against the publisher; otherwise neither is left and reason says why.
vort::update::SignedList FetchSignedList(const std::string& url, const std::string& path,
                                         const vort::update::Publisher& publisher, std::string* reason);

// The client's single-entry copy list: "<Files>", the entry text, a line feed, "</Files>".
std::string singleEntryCopyList(const vort::update::UpdateFileItem& entry);

// Downloads, for every entry named `name` in list order, the entry's file with its signature into
// its temporary file (at most three tries, stopping at the first good one); the copy list of the
// last entry downloaded, empty when none was.
std::string buildDriverCopyList(const vort::update::ServerList& list, const std::string& name,
                                const vort::update::Publisher& publisher, vort::update::FileLogger& log);
// The entry whose element holds the first element below the root with the text `name`,
// downloaded as above; empty when there is none or it could not be downloaded.
std::string buildControlCopyList(const std::string& listPath, const vort::update::ServerList& list,
                                 const std::string& name, const vort::update::Publisher& publisher,
                                 vort::update::FileLogger& log);

// The threads' work, run on the calling thread: the code they broadcast.
WPARAM driverListDownload(const DownloadContext& context);
WPARAM controlListDownload(const DownloadContext& context);

// Start the work on a thread nobody waits for; it ends by broadcasting its code.
void driverListThread(EnvIns* widget);
void controlListThread(EnvIns* widget);

// Whether the inserted key's setup program lies downloaded and current: the first entry of the
// signed driver list named SETUPNAME whose temporary file exists decides (MD5 equal to HASH and
// its signature verifying: true; otherwise the next entry); false on every failure. name and setupName get the key's NAME
// and SETUPNAME (system code page) once its record is found.
bool isDriverDownloadCurrent(std::string& name, std::string& setupName);

}  // namespace keyclient
