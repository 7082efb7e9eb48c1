// The environment page's repair and update tasks: one queue run on the GUI thread, each task
// started, completed and ended by the "UPDATER_VORT" codes of the downloader, the list threads
// and the copier. What a task touches outside the queue (the page, the programs it starts, the
// list threads, questions to the user) goes through RepairHost, so that tests record it.
//
// The queue is last-in first-out: the running task is the last one. A repair asked for while a
// task runs is put just before the running one, so that it starts when that one ends; a task
// already queued is not queued twice.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace keyclient {

enum RepairTask : int {
    TASK_UPDATE_KEYCLIENT = 1,  // item 1: the client's own files (updfetch, copier in active mode)
    TASK_UPDATE_ROOTCERT = 2,   // item 5: the root certificates (updfetch, silent copier, then installed)
    TASK_UPDATE_ACTIVEX = 3,    // item 4: the web-control package (control-list thread, silent copier)
    TASK_UPDATE_UKEYDRIVER = 4, // item 3: the key driver (driver-list thread, silent copier)
};

class RepairHost {
public:
    virtual ~RepairHost() = default;
    // The page.
    virtual void showIcon(int item, const std::string& path) = 0;
    virtual void showText(int item, const std::string& utf8) = 0;
    virtual void showWarning(int item) = 0;   // the item's warning icon
    virtual void showGood(int item) = 0;      // the item's good icon
    virtual void checkEnable(bool enable) = 0;
    virtual void runFullCheck() = 0;
    // The user: an OK box, an information box with OK, a Yes/No question (true: Yes).
    virtual void showMessage(const std::string& utf8) = 0;
    virtual void inform(const std::string& titleUtf8, const std::string& utf8) = 0;
    virtual bool askYesNo(const std::string& utf8) = 0;
    // Starts a program with its arguments without waiting; false when it could not be started.
    virtual bool runCommandLine(const std::vector<std::string>& argv) = 0;
    virtual void startDriverListThread() = 0;
    virtual void startControlListThread() = 0;
    // The removal of the key's older driver, ending with the silent copier or with 31026.
    virtual void removeOldDriver() = 0;
    // Ends the client's event loop with code 0.
    virtual void quit() = 0;
    virtual void log(const std::string& utf8) = 0;
};

// Starts a program with exactly these arguments (argv[0] the program) without waiting: the process
// handle, or nullptr when it could not be started (GetLastError tells why).
HANDLE StartProgramWithArguments(const std::vector<std::string>& argv);

class RepairQueue {
public:
    // updateHost: "host[:port]" of the update server.
    RepairQueue(RepairHost& host, std::string updateHost) : host_(host), updateHost_(std::move(updateHost)) {}

    // Queues a task (see above) and starts it when nothing runs.
    void request(int task);
    // Queues several tasks in the order given; the last one runs first.
    void requestAll(const std::vector<int>& tasks);
    void onUpdaterMsg(WPARAM code);
    void setUpdateHost(std::string host) { updateHost_ = std::move(host); }

    bool running() const { return !taskQueue_.empty(); }
    int runningTask() const { return taskQueue_.empty() ? -1 : taskQueue_.back(); }
    const std::vector<int>& taskQueue() const { return taskQueue_; }
    bool oldDriver = false;
    bool firstFileSuccess = true;

    // The copier run on a copy list ("-ssilent" or "-sactive"): a verified new copier put in place
    // first (vort::update::PlaceNewCopier); false when it could not be started.
    bool handOffToCopier(const std::string& copyList, bool active);

    // A host of letters, digits, '.', '-' with an optional ":port" of digits.
    static bool IsAcceptableHost(const std::string& host);
    // Installs the certificates of the copy list's entries (PATH + NAME) into the machine "Root",
    // each only when it equals a built-in certificate or one of them issued it; true when every
    // entry was added and there was at least one.
    static bool installRootCertificates(const std::string& copyList);
    static bool addRootCertificate(const std::string& path);
    // The same for the files a publisher-signed server list names where they lie, each only when
    // its MD5 is the listed one.
    static bool installCurrentRootCertificates(const std::string& serverList);

private:
    void taskRun(int task);
    void taskDown(int task);
    void onTaskSucceeded();
    void onTaskFailed();
    void endTaskQueue();
    void endRootTask(bool installed);  // the root task's end once its certificates were installed
    bool runFetch(const char* listPath, const char* serverFolder, const char* savedList, const char* copyList);
    // Logs why the running task fails; the page's failure text of the task carries it.
    void failBecause(const std::string& utf8);

    RepairHost& host_;
    std::string updateHost_;
    std::vector<int> taskQueue_;
    bool rootCopyPending_ = false;
    std::string failReason_;  // why the running task failed, empty when nothing was said
};

}  // namespace keyclient
