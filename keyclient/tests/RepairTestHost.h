// The repair queue's host as the queue's tests record it: what the page, the user and the
// programs were asked for, in order. runCommandLine succeeds as startWorks says and starts nothing.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "keyclient/RepairQueue.h"

namespace keyclient_test {

// Keeps calls in one shared list so that tests can check order across kinds, for instance that
// "quit" follows the copier's start. Full argument vectors go to programs, as events holds only
// the program's name.
struct RecordingHost : keyclient::RepairHost {
    std::vector<std::string> events;
    std::vector<std::string> logs;  // the log lines, in order
    std::vector<std::vector<std::string>> programs;
    bool startWorks = true;
    bool answerYes = false;

    // Tests compare whole strings, so the form "icon", item, path with single blanks between them
    // is part of what they rely on.
    void showIcon(int item, const std::string& path) override { events.push_back("icon " + std::to_string(item) + " " + path); }
    void showText(int item, const std::string& t) override { events.push_back("text " + std::to_string(item) + " " + t); }
    void showWarning(int item) override { events.push_back("warning " + std::to_string(item)); }
    void showGood(int item) override { events.push_back("good " + std::to_string(item)); }
    void checkEnable(bool on) override { events.push_back(on ? "checkEnable 1" : "checkEnable 0"); }
    void runFullCheck() override { events.push_back("full check"); }
    void showMessage(const std::string& t) override { events.push_back("message " + t); }
    void inform(const std::string& title, const std::string& t) override { events.push_back("inform " + title + " " + t); }
    bool askYesNo(const std::string& t) override {
        events.push_back("ask " + t);
        return answerYes;
    }
    // Recorded before the result is returned, so a failed start is counted too. An empty vector
    // makes at(0) throw.
    bool runCommandLine(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        events.push_back("start " + argv.at(0));
        return startWorks;
    }
    void startDriverListThread() override { events.push_back("driver list"); }
    void startControlListThread() override { events.push_back("control list"); }
    void removeOldDriver() override { events.push_back("remove old driver"); }
    void quit() override { events.push_back("quit"); }
    // Kept out of events, so logging cannot disturb checks on the first or last event or on an
    // empty list.
    void log(const std::string& utf8) override { logs.push_back(utf8); }
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

    // Exact match anywhere in the list, without regard to order. Clear events first to ask about
    // one step only.
    bool saw(const std::string& e) const {
        for (const std::string& x : events)
            if (x == e) return true;
        return false;
    }
};

}  // namespace keyclient_test
