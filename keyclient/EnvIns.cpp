#include "keyclient/EnvIns.h"

EnvIns::EnvIns(keyclient::EnvironmentParts parts, QWidget* parent) : QWidget(parent), parts_(std::move(parts)) {
    setObjectName("EnvIns");
    resize(920, 410);
}

int EnvIns::checkStartFiles() { return parts_.checkStartFiles ? parts_.checkStartFiles() : 0; }

void EnvIns::startFileUpdate() {
    if (parts_.startFileUpdate) parts_.startFileUpdate();
}

int EnvIns::autoCheck() { return parts_.autoCheck ? parts_.autoCheck() : 1; }

void EnvIns::OnUpdaterMsg(WPARAM wParam, LPARAM lParam) {
    if (parts_.onUpdaterMsg) parts_.onUpdaterMsg(wParam, lParam);
}
