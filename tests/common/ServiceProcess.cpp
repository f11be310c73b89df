#include "common/ServiceProcess.h"

#include "platform/Process.h"

#include <csignal>

namespace kelvora::test {

void KillServiceProcess(const TBuiltinServiceManager& manager, const std::string& name) {
    const auto record = manager.ReadStatusRecord(name);
    if (record && ProcessAlive(record->Pid, record->StartTime))
        ::kill(record->Pid, SIGKILL);
}

} // namespace kelvora::test
