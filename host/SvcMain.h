#pragma once

// The service host: the file server without a window, in the foreground,
// until SIGTERM or SIGINT (systemd runs it as `quenvale /service`).

namespace qv {

// Returns the process exit code: 0 after an orderly stop, 1 when the server
// could not start.
int RunServiceHost();

}  // namespace qv
