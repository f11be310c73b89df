#pragma once

namespace kelvora {

// Logs the exception being handled as one line: "Error: " and its message, with the message's
// control bytes escaped. For the catch-all handlers at the edges of the service's threads (timer
// ticks, the main loop, the stop, the handler threads after the handler), which must go on.
// Never throws; call only inside a catch block.
void LogCurrentError() noexcept;

} // namespace kelvora
