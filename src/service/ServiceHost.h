#pragma once

namespace kelvora {

// Runs the service face: starts the service on a service thread, runs the main event loop until
// SIGTERM or SIGINT, stops the service. Returns the exit code: 0 after a stop, 1 when the start
// failed (the reason goes to standard error).
int RunService();

} // namespace kelvora
