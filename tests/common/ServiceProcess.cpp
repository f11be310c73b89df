/*
 * Sends SIGKILL to the process named in a service's status record, only when the record exists and
 * ProcessAlive accepts its pid and start time.
 */
#include "common/ServiceProcess.h"

#include "platform/Process.h"

#include <csignal>

namespace kelvora::test {

void KillServiceProcess(const TBuiltinServiceManager& Manager, const std::string& Name) {
    const auto record = Manager.ReadStatusRecord(Name);
    if (record && ProcessAlive(record->Pid, record->StartTime))
        ::kill(record->Pid, SIGKILL);
}

} // namespace kelvora::test
