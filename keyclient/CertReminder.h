// The reminder of the user's certificates that have expired or expire within 15 days: the lines
// of the tray balloon, in the system code page.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "keyclient/CertStoreAccess.h"

// The current time of the platform's clock (the simulated clock of tests included).
time_t ReminderNow();

// One line per item whose end of validity (the record's local-time text) is at most 15 whole
// days away or has passed: the subject text, two blanks, then "还有<days>天过期", "已经过期<days>天"
// or "已经过期", and CR LF. An item whose time text cannot be read is left out.
std::string CertReminderText(const std::vector<ReminderCertItem>& items, time_t now);
