#pragma once

#include <string>

namespace qv {

// `quenvale /resetadmin`: a new administrator password, written to
// admin-password.txt and printed; every administrator session made with the
// old one ends (a running server sees the new password at its next request).
// Returns the exit code: 0, or 1 when the settings could not be read or saved.
int RunResetAdmin();

// The last word of a start-up that failed: the message on stderr and in the
// day's log file of the data directory (the settings may be what failed).
void ReportStartupFailure(const std::string& AMessage);

}  // namespace qv
