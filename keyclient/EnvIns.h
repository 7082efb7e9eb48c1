// The environment page: a page of the main window whose checks and repairs are given as
// keyclient::EnvironmentParts; without them the start-up file check finds nothing to update,
// the automatic check succeeds and the updater's messages change nothing.
#pragma once

#include <QWidget>

#include "keyclient/ClientParts.h"

class EnvIns : public QWidget {
public:
    EnvIns(keyclient::EnvironmentParts parts, QWidget* parent);

    int checkStartFiles();
    void startFileUpdate();
    int autoCheck();
    void OnUpdaterMsg(WPARAM wParam, LPARAM lParam);

private:
    keyclient::EnvironmentParts parts_;
};
