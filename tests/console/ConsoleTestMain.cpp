// The console's tests need one QApplication for all of them, headless.
#include "console/Console.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Qt WebEngine's own library frees some objects with the sized delete of another type and keeps a few
// allocations (its own, fontconfig's, udev's) to the end of the process. Neither is this program's
// doing, so these reports are off for the console's tests; the other test programs keep them.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libudev.so\n";
}
#endif

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    kelvora::InstallQtPumpHook();
    return RUN_ALL_TESTS();
}
