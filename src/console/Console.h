#pragma once

namespace kelvora {

// Lets WaitPumping on the calling thread run the Qt event loop, so the windows keep painting and
// answering while the console waits for the service manager.
void InstallQtPumpHook();

// The configuration console: the main window and the hidden log viewer, until the main window
// closes. Returns the process's exit code.
int RunConsole(int& argc, char** argv);

} // namespace kelvora
