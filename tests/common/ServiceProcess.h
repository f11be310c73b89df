#pragma once

#include "platform/BuiltinServiceManager.h"

#include <string>

namespace kelvora::test {

// Kills (SIGKILL) the process a service of a registry last reported, when it still lives.
void KillServiceProcess(const TBuiltinServiceManager& Manager, const std::string& Name);

} // namespace kelvora::test
