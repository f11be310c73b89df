/*
 * Drives the main window's service buttons against the real kelvora program run by the sandbox's
 * service manager. After each click it checks the two state labels, the message line, the cursor
 * shown during service waits and the stored registration. Saving while the service runs asks to
 * restart it, and the service's pid shows whether a restart happened. A last test starts the
 * program itself with the console switch, under the offscreen platform, and checks that it writes
 * its settings and its log.
 */
#include "ConsoleSupport.h"
#include "common/Ports.h"

#include "common/ChildProcess.h"
#include "console/FrmKelvora.h"
#include "console/LogViewer.h"
#include "control/ServiceActions.h"
#include "control/ServiceWait.h"
#include "platform/Files.h"
#include "platform/Wait.h"

#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTest>

namespace kelvora::test {
namespace {

// The real service, run by the built-in service manager of the sandbox; stopped and removed at the end
// whatever the test did.
class ServiceWindowTest : public ConsoleTest {
protected:
    ServiceWindowTest() {
        FWindow.SetLogviewer(&FLogviewer);
        FWindow.SetProgramFile(KELVORA_EXE);
        // A port from FreePort, so the started service's listener does not clash with other runs.
        WriteSettings("[Wunderlist]\r\nPort=" + std::to_string(FreePort()) + "\r\n");
    }
    ~ServiceWindowTest() override {
        const std::string name(KelvoraServiceName);
        // Stop comes before delete, and neither result is checked, so cleanup works whether the
        // test left the service running, only installed or absent.
        StopServiceByName("", name, KelvoraStopTimeoutMs);
        DeleteServiceByName("", name);
    }

    void Click(const char* Name) { QTest::mouseClick(Find<QWidget>(FWindow, Name), Qt::LeftButton); }
    std::string Label(const char* Name) { return Find<QLabel>(FWindow, Name)->text().toStdString(); }
    std::string Message() { return Label("LblMessage"); }
    // Joins both labels into one string, e.g. "Kelvora is installed / Kelvora is not running", so
    // one comparison checks both.
    std::string States() { return Label("LblServiceInstalled") + " / " + Label("LblServiceRunning"); }
    // Reads the pid from the service manager's status record, or 0 when there is no record; a
    // changed pid is how a restart is told apart from no restart.
    pid_t ServicePid() {
        const auto record = FServices->ReadStatusRecord(std::string(KelvoraServiceName));
        return record ? record->Pid : 0;
    }

    TFrmKelvora FWindow;
    TFrmLogviewer FLogviewer;
};

TEST_F(ServiceWindowTest, TheFourButtonsInstallStartStopAndRemoveTheService) {
    std::vector<Qt::CursorShape> cursors;
    // Each service wait records the override cursor, or ArrowCursor when there is none, then pumps
    // events for a tenth of the asked time.
    SetServiceWait([&](int Ms) {
        cursors.push_back(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape()
                                                         : Qt::ArrowCursor);
        WaitPumping(Ms / 10);
    });
    Activate(FWindow);
    EXPECT_EQ(States(), "Kelvora is not installed / Kelvora is not running");

    Click("BtnInstall");
    EXPECT_EQ(States(), "Kelvora is installed / Kelvora is not running");
    EXPECT_EQ(Message(), "");
    const auto registration = FServices->ReadRegistration(std::string(KelvoraServiceName));
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->BinaryPath, std::string("\"") + KELVORA_EXE + "\"");
    EXPECT_EQ(registration->DisplayName, "Kelvora");
    EXPECT_EQ(registration->Description, "Wunderlist data provider");
    // Installing an already registered service fails and puts the failure text on the message
    // line.
    Click("BtnInstall");
    EXPECT_EQ(Message(), "Operation failed...");
    // Runs the message timer's handler directly instead of waiting for the timer, so the next
    // checks start from the line it leaves.
    FWindow.MessageTimerTimer();

    Click("BtnStart");
    EXPECT_EQ(States(), "Kelvora is installed / Kelvora is running");
    EXPECT_EQ(Message(), "");
    ASSERT_FALSE(cursors.empty());
    EXPECT_EQ(cursors.front(), Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    Click("BtnStart");
    EXPECT_EQ(Message(), "Operation failed...");
    EXPECT_EQ(States(), "Kelvora is installed / Kelvora is running");
    FWindow.MessageTimerTimer();

    Click("BtnStop");
    EXPECT_EQ(States(), "Kelvora is installed / Kelvora is not running");
    // Stopping a service that is already stopped leaves the message line empty, unlike a second
    // install or start.
    Click("BtnStop");
    EXPECT_EQ(Message(), "");

    Click("BtnStart");
    ASSERT_EQ(States(), "Kelvora is installed / Kelvora is running");
    // Removing a running service also stops it, so both labels turn to "not".
    Click("BtnUninstall");
    EXPECT_EQ(States(), "Kelvora is not installed / Kelvora is not running");
    EXPECT_EQ(Message(), "");
    for (const Qt::CursorShape shape : cursors)
        EXPECT_EQ(shape, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ServiceWindowTest, SaveOffersARestartWhileTheServiceRuns) {
    const std::string name(KelvoraServiceName);
    // Installed and started directly rather than by the buttons, so the window opens on a service
    // that is already running.
    ASSERT_TRUE(InstallServiceByName("", std::string("\"") + KELVORA_EXE + "\"", name, "Kelvora"));
    ASSERT_TRUE(StartServiceByName("", name));
    Activate(FWindow);
    EXPECT_EQ(States(), "Kelvora is installed / Kelvora is running");
    const pid_t first = ServicePid();
    ASSERT_GT(first, 0);

    // With "No", the question is asked but the pid stays the same.
    FDialogs.AnswerYes = false;
    Click("BtnSave");
    EXPECT_EQ(FDialogs.Questions, std::vector<std::string>{"Changes detected. Restart Service now?"});
    EXPECT_EQ(ServicePid(), first);
    EXPECT_EQ(GetServiceStateByName("", name), SERVICE_RUNNING);

    FDialogs.AnswerYes = true;
    Click("BtnSave");
    EXPECT_EQ(FDialogs.Questions.size(), 2u);
    EXPECT_EQ(GetServiceStateByName("", name), SERVICE_RUNNING);
    // With "Yes", a new pid proves the service was restarted rather than left alone.
    EXPECT_NE(ServicePid(), first);
    EXPECT_EQ(States(), "Kelvora is installed / Kelvora is running");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A code of 32 characters or more is stored without random filler, so saving it again leaves the
    // file's bytes alone and asks nothing.
    Find<QLineEdit>(FWindow, "EdtAuthCode")->setText(QString(40, QLatin1Char('k')));
    FDialogs.AnswerYes = false;
    Click("BtnSave");
    EXPECT_EQ(FDialogs.Questions.size(), 3u);
    Click("BtnSave");
    EXPECT_EQ(FDialogs.Questions.size(), 3u);
    EXPECT_TRUE(FDialogs.Errors.empty());
}

// The switch stands between other arguments, so it is found anywhere on the command line; the
// environment points the data and service directories into the sandbox.
TEST(ConsoleProgramTest, TheConsoleSwitchLogsAndRunsTheWindows) {
    const TSandbox box;
    TChildProcess console({KELVORA_EXE, "x", "-console", "y"},
                          {{"QT_QPA_PLATFORM", "offscreen"},
                           {"KELVORA_DATA_DIR", box.DataDir()},
                           {"KELVORA_SERVICE_DIR", box.Path("services/")}});
    EXPECT_TRUE(
        WaitUntil([&] { return FileExists(box.DataDir() + "Settings.cfg"); }, std::chrono::seconds(20)));
    // The process is still alive, because the console windows stay open rather than exiting.
    EXPECT_TRUE(console.Running());
    // The log line uses the " ->   " separator and CRLF line ends.
    EXPECT_NE(box.ReadFile("data/Kelvora.log").find(" ->   Console called\r\n"), std::string::npos);
}

} // namespace
} // namespace kelvora::test
