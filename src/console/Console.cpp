#include "console/Console.h"

#include "console/FrmKelvora.h"
#include "console/LogViewer.h"
#include "console/PumpingServiceManager.h"
#include "platform/ServiceManager.h"
#include "platform/Wait.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <unistd.h>

namespace kelvora {

void InstallQtPumpHook() {
    SetPumpHook([](int Milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(Milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    });
}

int RunConsole(int& argc, char** argv) {
    // The embedded browser's sandbox cannot work for root, and the console is meant to run as root
    // to control the service; without this the authorization page would not render at all.
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvora"));
    InstallQtPumpHook();
    const TServiceManagerScope services;
    const TPumpingServiceManagerScope pumping;
    TFrmKelvora main;
    TFrmLogviewer logviewer;
    main.SetLogviewer(&logviewer);
    QObject::connect(&main, &TFrmKelvora::Closed, &app, [&logviewer] {
        RequestShutdown();
        logviewer.close();
        QApplication::quit();
    });
    main.show();
    return QApplication::exec();
}

} // namespace kelvora
