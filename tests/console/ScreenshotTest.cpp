// The console as its users see it, saved as pictures for the README. Under the offscreen platform the
// pictures are plain grabs; scripts/screenshots runs these tests under Xvfb with a window manager,
// as root and as an ordinary user, so that frames, captions and the warning row show.
#include "ConsoleSupport.h"

#include "common/CloudSim.h"
#include "common/FakeServiceManager.h"
#include "console/AuthBrowser.h"
#include "console/FrmKelvora.h"
#include "console/LogViewer.h"
#include "control/ServiceActions.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>
#include <cstdio>
#include <unistd.h>

namespace kelvora::test {
namespace {

// Fills every tab with values so the pictures show filled fields, and links the main window to its
// log viewer. The Cloud section is built from the simulator's settings, so the authorization
// window opens the simulator's pages.
class Screenshots : public ConsoleTest {
protected:
    Screenshots() {
        FWindow.SetLogviewer(&FLogviewer);
        // Puts a scripts file in the Symcon directory that the settings below name as Dir.
        FBox.WriteFile("symcon/scripts/__autoinclude.inc.php", "<?php\r\n// site scripts\r\n?>\r\n");
        WriteSettings("[Wunderlist]\r\nPort=1218\r\nAuthCode=" + std::string(40, 'c') +
                      "\r\nLogSize=14\r\n[Purgelot]\r\nMode=1\r\nTime=03:30\r\nCron=0 3 * * 1-5\r\n"
                      "Lists=4711,4712\r\n[Cloud]\r\n" +
                      CloudSection(FSim.CloudSettings()) + "[Symcon]\r\nDir=" + FBox.Path("symcon/") +
                      "\r\n");
    }

    // One "key=value" line per field, each ending in CRLF, in the same form as the rest of the
    // settings text.
    static std::string CloudSection(const TCloudSettings& Cloud) {
        return "ClientID=" + Cloud.ClientID + "\r\nClientSecret=" + Cloud.ClientSecret +
               "\r\nAPIHost=" + Cloud.APIHost + "\r\nAuthHost=" + Cloud.AuthHost +
               "\r\nAuthorizeHost=" + Cloud.AuthorizeHost + "\r\nRedirectURI=" + Cloud.RedirectURI +
               "\r\nCAFile=" + Cloud.CAFile + "\r\n";
    }
    // Suffix for picture names, so the runs as root and as an ordinary user write separate files.
    static std::string Who() { return ::geteuid() == 0 ? "root" : "user"; }
    template <class TWidget> TWidget* Control(const char* Name) { return Find<TWidget>(FWindow, Name); }

    TCloudSim FSim;
    TFrmKelvora FWindow;
    TFrmLogviewer FLogviewer;
};

TEST_F(Screenshots, TheMainWindowOnEachTabWithTheWarningRowForAnOrdinaryUser) {
    Activate(FWindow);
    // Only a console without root rights warns.
    EXPECT_EQ(Control<QLabel>("LblAdmin")->isVisible(), ::geteuid() != 0);
    EXPECT_EQ(Control<QLabel>("ImgAdmin")->isVisible(), ::geteuid() != 0);
    auto* tabs = Control<QTabWidget>("PageControl");
    // Each visible tab is made current and saved, e.g. "main-window-TabCloud-root"; a hidden tab
    // is skipped.
    for (const char* tab : {"TabGeneral", "TabSheet1", "TabIPS", "TabCloud"}) {
        // The IP-Symcon tab shows only where its routines may work.
        if (!tabs->isTabVisible(tabs->indexOf(Control<QWidget>(tab))))
            continue;
        tabs->setCurrentWidget(Control<QWidget>(tab));
        SaveScreenshot(FWindow, std::string("main-window-") + tab + "-" + Who());
    }
    // The streamed message is built only when the check fails, so front() is only reached when
    // Errors is not empty.
    EXPECT_TRUE(FDialogs.Errors.empty()) << FDialogs.Errors.front();
}

TEST_F(Screenshots, TheMessageLineAndTheRestartQuestion) {
    Activate(FWindow);
    // Asking for help while the service is not running puts a hint on the message line.
    QTest::mouseClick(Control<QWidget>("LblHelp"), Qt::LeftButton);
    EXPECT_EQ(Control<QLabel>("LblMessage")->text(),
              "Please start the service to show the manual in your browser.");
    SaveScreenshot(FWindow, "main-window-message");

    // A fake manager that reports the service running, so Save asks whether to restart.
    TFakeServiceManager running;
    running.State = SERVICE_RUNNING;
    SetServiceManager(&running);
    TRealBoxes boxes;
    boxes.HoldTicks = 80;
    bool saved = false;
    // Real message boxes are shown. When one appears, a shot is scheduled 100 ms later with
    // FWindow as the timer's context, so it is dropped if the window is gone.
    boxes.OnBox = [&](const TShownBox&) {
        QTimer::singleShot(100, &FWindow, [&] {
            SaveScreenshot(FWindow, "restart-question");
            saved = true;
        });
    };
    // A changed port gives Save a change to detect.
    Control<QLineEdit>("EdtPort")->setText("1219");
    QTest::mouseClick(Control<QWidget>("BtnSave"), Qt::LeftButton);
    // Waits for both the picture and the closed box, so Boxes holds every box shown.
    ASSERT_TRUE(WaitUntil([&] { return saved && QApplication::activeModalWidget() == nullptr; }));
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "Changes detected. Restart Service now?");
}

TEST_F(Screenshots, TheLogViewerWithLines) {
    std::string log;
    const char* const lines[] = {"Console called",
                                 "Service started",
                                 "Sync failed: Wunderlist returned an Error: 503 Service Unavailable",
                                 "Purgelot: deleted task 103 \"Bread\" of list 1",
                                 "Purgelot: OK",
                                 "Command /AddTask refused: the list 99 does not exist",
                                 "Service stopped",
                                 "Console called",
                                 "Service started"};
    // 3 days times 9 lines gives 27 lines. The minute runs from 0 to 26 over all days, so "% 60"
    // never wraps here, e.g. "02.03.2016 09:09:03 ->   Console called".
    int minute = 0;
    for (int day = 1; day <= 3; ++day)
        for (const char* line : lines) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "0%d.03.2016 09:%02d:03 ->   ", day, minute++ % 60);
            log += std::string(stamp) + line + "\r\n";
        }
    // Written before the window opens, so the viewer reads all 27 lines.
    WriteFileAtomic(LogFile(), log, 0640);
    Activate(FWindow);
    QTest::mouseClick(Control<QWidget>("BtnViewLog"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return FLogviewer.isActiveWindow(); }));
    EXPECT_EQ(Find<QListWidget>(FLogviewer, "LBLog")->count(), 27);
    SaveScreenshot(FLogviewer, "log-viewer");
}

TEST_F(Screenshots, TheAuthorizationWindowOnTheSimulatedCloudsPage) {
    Activate(FWindow);
    bool saved = false;
    // The click on Button1 does not return while the modal authorization window is open, so this
    // timer, firing every 200 ms inside the modal loop, takes the picture once the simulator's
    // page titled "Authorize access" has loaded. It then rejects the window to end the click.
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* window = qobject_cast<TAuthBrowser*>(QApplication::activeModalWidget());
        auto* view = window ? window->findChild<QWebEngineView*>(QStringLiteral("Browser")) : nullptr;
        if (view == nullptr || view->title() != "Authorize access" || saved)
            return;
        // Set before the picture is taken, so a tick during SaveScreenshot or before the window
        // closes takes no second picture.
        saved = true;
        SaveScreenshot(*window, "authorization-window");
        window->reject();
    });
    driver.start(200);
    QTest::mouseClick(Control<QWidget>("Button1"), Qt::LeftButton);
    // False when the window closed before the page loaded.
    EXPECT_TRUE(saved);
}

} // namespace
} // namespace kelvora::test
