#include "service/ErrorLine.h"

#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <exception>
#include <string>

namespace kelvora {

void LogCurrentError() noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            WriteLog(LogFile(), "Error: " + LogSafe(e.what()));
        } catch (...) {
            WriteLog(LogFile(), "Error: unknown error");
        }
    } catch (...) {
        // Not even the line could be made.
    }
}

} // namespace kelvora
