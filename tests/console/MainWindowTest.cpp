/*
 * Drives the main settings window through its named controls. Tests write a settings file, show or
 * activate the window, type and click, then check the stored file, the status labels, and what the
 * recorder FDialogs, real boxes or the fake opener FOpener received. Fake service managers replace
 * the system's. TStateManager reports a state the test sets and counts queries, and
 * TRestartManager adds a stop and a start that work or are refused. TSlowManager holds its query
 * until released, so a test can watch the window keep painting. Activations reload the settings
 * from the file, except after a box or another program, and several tests hinge on that rule.
 */
#include "ConsoleSupport.h"
#include "common/Ports.h"

#include "console/FrmKelvora.h"
#include "console/LogViewer.h"
#include "control/ServiceActions.h"
#include "control/ServiceWait.h"
#include "platform/Files.h"
#include "platform/Wait.h"
#include "shell/Ini.h"
#include "shell/Paths.h"
#include "symcon/PhpLibrary.h"

#include <QCheckBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace kelvora::test {
namespace {

// A service manager that reports whatever state the test sets, and counts the questions.
class TStateManager : public TServiceManager {
public:
    // Finds no binary for any service, so no path is ever reported.
    bool GetServiceBinaryPath(const std::string&, std::string&) override { return false; }
    // State 0 stands for a service that is not installed and answers nullopt. Any other state is
    // reported with 0 in the second field. Every call counts, including those for an uninstalled
    // service.
    std::optional<TServiceStatus> QueryServiceStatus(const std::string&) override {
        ++Queries;
        if (State == 0)
            return std::nullopt;
        return TServiceStatus{State, 0};
    }
    std::uint32_t State = 0;
    int Queries = 0;
};

// A state manager whose stop and start work or are refused as the test says.
class TRestartManager : public TStateManager {
public:
    // A refused stop answers false with the unchanged state. A working stop sets State to stopped
    // at once but answers with stop-pending, so only a later query sees SERVICE_STOPPED.
    TServiceControlAnswer StopService(const std::string&) override {
        if (!StopWorks)
            return {false, TServiceStatus{State, 0}};
        State = SERVICE_STOPPED;
        return {true, TServiceStatus{SERVICE_STOP_PENDING, 0}};
    }
    // Only a permitted start moves the state to running; the answer is the flag itself.
    bool StartService(const std::string&) override {
        if (StartWorks)
            State = SERVICE_RUNNING;
        return StartWorks;
    }
    bool StopWorks = true;
    bool StartWorks = true;
};

// A service manager whose state query answers only once the test lets it go (at the latest after
// 10 s, so that a test that cannot let it go still ends).
class TSlowManager : public TServiceManager {
public:
    bool GetServiceBinaryPath(const std::string&, std::string&) override { return false; }
    // Asked is set before the wait and Answered after it, so a reader sees whether a query is
    // under way. The predicate makes a LetGo that came before the wait count, and the 10 s limit
    // ends the wait regardless. The answer is always stopped.
    std::optional<TServiceStatus> QueryServiceStatus(const std::string&) override {
        std::unique_lock<std::mutex> lock(FLock);
        Asked = true;
        FLetGo.wait_for(lock, std::chrono::seconds(10), [this] { return FReleased; });
        Answered = true;
        return TServiceStatus{SERVICE_STOPPED, 0};
    }
    // The flag is set under the lock, so a waiter cannot check it and then miss the notification.
    void LetGo() {
        const std::lock_guard<std::mutex> lock(FLock);
        FReleased = true;
        FLetGo.notify_all();
    }
    // Atomic, so the window's thread may read them while the query is under way.
    std::atomic<bool> Asked = false;
    std::atomic<bool> Answered = false;

private:
    std::mutex FLock;
    std::condition_variable FLetGo;
    bool FReleased = false;
};

// Counts the paint events of a widget.
class TPaintCounter : public QObject {
public:
    explicit TPaintCounter(QWidget& Widget) { Widget.installEventFilter(this); }
    // Returning false lets every event through; the filter only counts paints.
    bool eventFilter(QObject*, QEvent* Event) override {
        if (Event->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
    int Paints = 0;
};

// LogSize 45 is shown and saved as 30 by the window. AuthCode is stored in plain text here, but a
// save writes it in a 64-character form that LoadSettings turns back into "plaincode".
const char* const StoredSettings = "[Wunderlist]\r\n"
                                   "Port=4711\r\n"
                                   "AuthCode=plaincode\r\n"
                                   "LogSize=45\r\n"
                                   "[Purgelot]\r\n"
                                   "Mode=1\r\n"
                                   "Time=13:45\r\n"
                                   "Cron=0 3 * * *\r\n"
                                   "Lists=1, 2\r\n"
                                   "[Cloud]\r\n"
                                   "ClientID=0123456789abcdef0123\r\n"
                                   "ClientSecret=s3cret\r\n"
                                   "APIHost=api.example.org\r\n";

class MainWindowTest : public ConsoleTest {
protected:
    // Links the log viewer so that BtnViewLog can bring it up.
    MainWindowTest() { FWindow.SetLogviewer(&FLogviewer); }

    void Show() { Activate(FWindow); }
    void Settle() { test::Settle(FWindow); }
    // Looks a child widget up by object name and type.
    template <class TWidget> TWidget* Control(const char* Name) { return Find<TWidget>(FWindow, Name); }
    std::string Text(const char* Edit) { return Control<QLineEdit>(Edit)->text().toStdString(); }
    void SetText(const char* Edit, const char* Text) {
        Control<QLineEdit>(Edit)->setText(QString::fromUtf8(Text));
    }
    // QTest clicks the widget's centre.
    void Click(const char* Name) { QTest::mouseClick(Control<QWidget>(Name), Qt::LeftButton); }
    std::string Message() { return Control<QLabel>("LblMessage")->text().toStdString(); }
    std::string Stored(const std::string& Section, const std::string& Key) {
        return TIniFile(SettingsFile()).ReadString(Section, Key, "<none>");
    }

    TFrmKelvora FWindow;
    TFrmLogviewer FLogviewer;
};

// Checks the design values before any settings are read: log size 10, cleaner off, time 0:00 and
// the first tab. Also checked are the password echo on both secret fields and the caption and
// fixed size of a tool window.
TEST_F(MainWindowTest, StartsWithCaptionDesignValuesAndTheFirstTab) {
    EXPECT_EQ(FWindow.windowTitle(), "Kelvora v1.2.11");
    // A tool window of fixed size: a small caption with a close button, nothing to minimise or resize.
    EXPECT_EQ(FWindow.windowType(), Qt::Tool);
    EXPECT_FALSE(FWindow.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(FWindow.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(FWindow.size(), QSize(472, 400));
    EXPECT_EQ(FWindow.minimumSize(), FWindow.maximumSize());
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(Control<QSpinBox>("SpinEditLogSize")->value(), 10);
    EXPECT_TRUE(Control<QRadioButton>("RBCleanerOff")->isChecked());
    EXPECT_EQ(Control<QTimeEdit>("DTPCleanerTime")->time(), QTime(0, 0));
    EXPECT_EQ(Control<QTabWidget>("PageControl")->currentWidget()->objectName(), "TabGeneral");
    EXPECT_EQ(Control<QLineEdit>("EdtAuthCode")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Control<QLineEdit>("EdtClientSecret")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Control<QPushButton>("BtnSave")->text(), "  Save*");
}

// The first activation fills every control from StoredSettings. The tab of the IPS page stays
// hidden because the file has no Symcon section.
TEST_F(MainWindowTest, TheFirstActivationFillsTheControls) {
    WriteSettings(StoredSettings);
    Show();
    EXPECT_EQ(Text("EdtPort"), "4711");
    EXPECT_EQ(Text("EdtAuthCode"), "plaincode");
    EXPECT_EQ(Control<QSpinBox>("SpinEditLogSize")->value(), 30);
    EXPECT_TRUE(Control<QRadioButton>("RBCleanerTime")->isChecked());
    EXPECT_EQ(Control<QTimeEdit>("DTPCleanerTime")->time(), QTime(13, 45));
    EXPECT_EQ(Text("EdtCleanerCron"), "0 3 * * *");
    EXPECT_EQ(Control<QPlainTextEdit>("MemoCleanerLists")->toPlainText(), "1, 2");
    EXPECT_EQ(Text("EdtClientID"), "0123456789abcdef0123");
    EXPECT_EQ(Text("EdtClientSecret"), "s3cret");
    EXPECT_EQ(Text("EdtAPIHost"), "api.example.org");
    EXPECT_EQ(Control<QLabel>("LblServiceInstalled")->text(), "Kelvora is not installed");
    auto* tabs = Control<QTabWidget>("PageControl");
    EXPECT_FALSE(tabs->isTabVisible(tabs->indexOf(Control<QWidget>("TabIPS"))));
    for (const char* tab : {"TabGeneral", "TabSheet1", "TabCloud"}) {
        tabs->setCurrentWidget(Control<QWidget>(tab));
        SaveScreenshot(FWindow, std::string("main-window-") + tab);
    }
}

TEST_F(MainWindowTest, TheFirstShowingFillsTheControlsBeforeAnyActivation) {
    // A window manager that prevents focus stealing may never activate the new window, so the
    // showing itself fills it; the activation that follows does not fill it again.
    WriteSettings(StoredSettings);
    FWindow.show();
    EXPECT_FALSE(FWindow.isActiveWindow());
    EXPECT_EQ(Text("EdtPort"), "4711");
    EXPECT_EQ(Control<QLabel>("LblServiceInstalled")->text(), "Kelvora is not installed");
    // The typed port survives the activation that follows, since the filling happened only at the
    // showing.
    SetText("EdtPort", "9999");
    Activate(FWindow);
    EXPECT_EQ(Text("EdtPort"), "9999");
}

// Each case sets the memo and saves. Commas separate list entries, while spaces and line breaks
// are dropped: "1\n2" joins into "12", " 3 ,\n 4\n" gives "3,4", and an empty memo stores an empty
// value. The time is stored with seconds.
TEST_F(MainWindowTest, SaveWritesTheControlsByTheirRules) {
    struct TCase {
        const char* Memo;
        const char* Lists;
    };
    const TCase cases[] = {{"1, 2", "1,2"}, {"1\n2", "12"}, {" 3 ,\n 4\n", "3,4"}, {"", ""}};
    WriteSettings(StoredSettings);
    Show();
    for (const TCase& c : cases) {
        Control<QPlainTextEdit>("MemoCleanerLists")->setPlainText(QString::fromUtf8(c.Memo));
        Click("BtnSave");
        EXPECT_EQ(Stored("Purgelot", "Lists"), c.Lists) << c.Memo;
    }
    EXPECT_EQ(Stored("Wunderlist", "Port"), "4711");
    EXPECT_EQ(Stored("Wunderlist", "LogSize"), "30");
    EXPECT_EQ(Stored("Purgelot", "Mode"), "1");
    EXPECT_EQ(Stored("Purgelot", "Time"), "13:45:00");
    EXPECT_EQ(Stored("Wunderlist", "AuthCode").size(), 64u);
    // The cloud section was not edited, so it keeps its missing keys.
    EXPECT_EQ(Stored("Cloud", "AuthHost"), "<none>");
    TSettings saved;
    LoadSettings(saved);
    EXPECT_EQ(saved.AuthCode, "plaincode");
    // Nothing was asked: the service is not installed.
    EXPECT_TRUE(FDialogs.Questions.empty());
    EXPECT_TRUE(FDialogs.Errors.empty());

    // Switching to the cron mode stores Mode 2. Writing AuthHost keeps the ClientSecret that was
    // already in the cloud section.
    Control<QRadioButton>("RBCleanerCron")->setChecked(true);
    Control<QSpinBox>("SpinEditLogSize")->setValue(7);
    SetText("EdtAuthHost", "token.example.org:444");
    Click("BtnSave");
    EXPECT_EQ(Stored("Purgelot", "Mode"), "2");
    EXPECT_EQ(Stored("Wunderlist", "LogSize"), "7");
    EXPECT_EQ(Stored("Cloud", "AuthHost"), "token.example.org:444");
    EXPECT_EQ(Stored("Cloud", "ClientSecret"), "s3cret");
}

// The service state is set before each save, and the restart question comes only while the service
// runs. After the question, the running label alone shows the outcome: the message label stays
// empty and no override cursor is left.
TEST_F(MainWindowTest, SaveAsksOnlyWhileTheServiceRunsAndTellsTheRestartByTheLabelsAlone) {
    struct TCase {
        std::uint32_t State;
        bool StopWorks;
        bool StartWorks;
        bool Asked;
        const char* Running;
    };
    const TCase cases[] = {
        {SERVICE_STOPPED, true, true, false, "Kelvora is not running"},
        {SERVICE_RUNNING, true, true, true, "Kelvora is running"},
        // A refused stop starts nothing; a refused start leaves it stopped. No message either way.
        {SERVICE_RUNNING, false, true, true, "Kelvora is running"},
        {SERVICE_RUNNING, true, false, true, "Kelvora is not running"},
    };
    WriteSettings(StoredSettings);
    TRestartManager manager;
    SetServiceManager(&manager);
    Show();
    FDialogs.AnswerYes = true;
    for (const TCase& c : cases) {
        manager.State = c.State;
        manager.StopWorks = c.StopWorks;
        manager.StartWorks = c.StartWorks;
        FDialogs.Questions.clear();
        // A short code is stored with new random filler at every save, so the file always changes.
        Click("BtnSave");
        EXPECT_EQ(FDialogs.Questions.size(), c.Asked ? 1u : 0u) << c.State << c.StopWorks << c.StartWorks;
        EXPECT_EQ(Control<QLabel>("LblServiceRunning")->text(), c.Running) << c.StopWorks << c.StartWorks;
        EXPECT_EQ(Message(), "");
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_TRUE(FDialogs.Errors.empty());
}

// Each bad port gives exactly one error and leaves the file byte for byte as written. "12a" fails
// the integer conversion, while 70000 and 0 fail the range 1 to 65535.
TEST_F(MainWindowTest, APortThatIsNoNumberIsReportedAndNothingIsWritten) {
    const struct {
        const char* Typed;
        const char* Error;
    } cases[] = {
        {"12a", "'12a' is not a valid integer value"},
        // A number the service cannot listen on would be cut to another port.
        {"70000", "Port must be a whole number from 1 to 65535, not \"70000\""},
        {"0", "Port must be a whole number from 1 to 65535, not \"0\""},
    };
    WriteSettings(StoredSettings);
    Show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        FDialogs.Errors.clear();
        SetText("EdtPort", c.Typed);
        Click("BtnSave");
        ASSERT_EQ(FDialogs.Errors.size(), 1u);
        EXPECT_EQ(FDialogs.Errors[0], c.Error);
        EXPECT_EQ(ReadSettings(), StoredSettings);
    }
}

// The port and the time mode, which come before the time, are filled. The cron field after it
// stays empty, so the filling stopped at the unreadable time.
TEST_F(MainWindowTest, ATimeThatCannotBeReadStopsTheFillingAtItsRow) {
    std::string settings = StoredSettings;
    settings.replace(settings.find("13:45"), 5, "25:99");
    WriteSettings(settings);
    Show();
    ASSERT_EQ(FDialogs.Errors.size(), 1u);
    EXPECT_EQ(FDialogs.Errors[0], "'25:99' is not a valid time");
    EXPECT_EQ(Text("EdtPort"), "4711");
    EXPECT_TRUE(Control<QRadioButton>("RBCleanerTime")->isChecked());
    EXPECT_EQ(Text("EdtCleanerCron"), "");
}

TEST_F(MainWindowTest, AnErrorOfTheReloadIsReportedOnceAndBoxesKeepTheEdits) {
    std::string settings = StoredSettings;
    settings.replace(settings.find("13:45"), 5, "25:99");
    WriteSettings(settings);
    TRealBoxes boxes;
    // Should a report bring the reload back, its second report mends the file so that the loop ends.
    int timeErrors = 0;
    boxes.OnBox = [&](const TShownBox& Box) {
        if (Box.Text == "'25:99' is not a valid time" && ++timeErrors == 2)
            WriteSettings(StoredSettings);
    };
    Show();
    Settle();
    // Only the reload at the showing reports, once, with the error icon, and the port before the
    // bad time is filled.
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "'25:99' is not a valid time");
    EXPECT_EQ(boxes.Boxes[0].Icon, diError);
    EXPECT_EQ(Text("EdtPort"), "4711");

    // The window stays usable, and neither a result box nor an error report reloads it: what was
    // typed stays. The file still holds the bad time, so a reload would also report again.
    const std::string port = std::to_string(FreePort());
    SetText("EdtPort", port.c_str());
    SetText("EdtClientSecret", "typed");
    Click("BtnTestPort");
    Settle();
    ASSERT_EQ(boxes.Boxes.size(), 2u);
    EXPECT_EQ(boxes.Boxes[1].Text, "Port seems okay to me.");
    EXPECT_EQ(Text("EdtPort"), port);

    // A save refused for a bad port is the third box. Both typed edits remain, and the file is
    // untouched.
    SetText("EdtPort", "12a");
    Click("BtnSave");
    Settle();
    ASSERT_EQ(boxes.Boxes.size(), 3u);
    EXPECT_EQ(boxes.Boxes[2].Text, "'12a' is not a valid integer value");
    EXPECT_EQ(Text("EdtPort"), "12a");
    EXPECT_EQ(Text("EdtClientSecret"), "typed");
    EXPECT_EQ(ReadSettings(), settings);
}

TEST_F(MainWindowTest, TheRestartQuestionCountsAsAnotherWindow) {
    WriteSettings(StoredSettings);
    TStateManager manager;
    manager.State = SERVICE_RUNNING;
    SetServiceManager(&manager);
    TRealBoxes boxes;
    Show();
    // While the question is open the file changes; the return from it shows the change.
    boxes.OnBox = [&](const TShownBox&) {
        TIniFile ini(SettingsFile());
        ini.WriteString("Wunderlist", "Port", "5555");
        ini.UpdateFile(0600);
    };
    Click("BtnSave");
    Settle();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "Changes detected. Restart Service now?");
    EXPECT_EQ(Text("EdtPort"), "5555");
}

// Going to the log viewer and back counts as another console window, so the reload replaces the
// unsaved 9999 with the stored 4711.
TEST_F(MainWindowTest, AnUnsavedEditIsLostAfterTheLogViewerWasActive) {
    WriteSettings(StoredSettings);
    Show();
    SetText("EdtPort", "9999");
    Click("BtnViewLog");
    ASSERT_TRUE(WaitUntil([&] { return FLogviewer.isActiveWindow(); }));
    EXPECT_TRUE(FWindow.isVisible());
    Activate(FWindow);
    EXPECT_EQ(Text("EdtPort"), "4711");
}

TEST_F(MainWindowTest, TheStatusLabelsFollowTheServiceState) {
    struct TCase {
        std::uint32_t State;
        const char* Installed;
        bool InstalledGreen;
        const char* Running;
        bool RunningGreen;
    };
    // Rows run in order through the same window. The paused row keeps the labels of the running
    // row before it, and the last row shows that a return to 0 resets both labels. Green (0,128,0)
    // marks the good states and maroon (128,0,0) the others.
    const TCase cases[] = {
        {0, "Kelvora is not installed", false, "Kelvora is not running", false},
        {SERVICE_STOPPED, "Kelvora is installed", true, "Kelvora is not running", false},
        {SERVICE_START_PENDING, "Kelvora is installed", true, "Kelvora is running", true},
        {SERVICE_STOP_PENDING, "Kelvora is installed", true, "Kelvora is not running", false},
        {SERVICE_RUNNING, "Kelvora is installed", true, "Kelvora is running", true},
        // The pause states leave the labels as they were.
        {SERVICE_PAUSED, "Kelvora is installed", true, "Kelvora is running", true},
        {0, "Kelvora is not installed", false, "Kelvora is not running", false},
    };
    TStateManager manager;
    SetServiceManager(&manager);
    const QColor green(0, 128, 0);
    const QColor maroon(128, 0, 0);
    for (const TCase& c : cases) {
        manager.State = c.State;
        UpdateServiceState(FWindow);
        auto* installed = Control<QLabel>("LblServiceInstalled");
        auto* running = Control<QLabel>("LblServiceRunning");
        EXPECT_EQ(installed->text(), c.Installed) << c.State;
        EXPECT_EQ(installed->palette().color(QPalette::WindowText), c.InstalledGreen ? green : maroon)
            << c.State;
        EXPECT_EQ(running->text(), c.Running) << c.State;
        EXPECT_EQ(running->palette().color(QPalette::WindowText), c.RunningGreen ? green : maroon) << c.State;
    }
}

TEST_F(MainWindowTest, TheHelpLinksOpenTheSavedPortOnlyWhileTheServiceRuns) {
    WriteSettings(StoredSettings);
    TStateManager manager;
    SetServiceManager(&manager);
    Show();
    // The typed 5000 is never saved, so the links use the stored 4711.
    SetText("EdtPort", "5000");
    Control<QTabWidget>("PageControl")->setCurrentWidget(Control<QWidget>("TabSheet1"));
    // Every state but running, including start-pending, shows the hint and opens nothing.
    for (const std::uint32_t state :
         {0u, SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_PAUSED}) {
        manager.State = state;
        Click("LblHelp");
        Click("LblCronHelp");
        EXPECT_EQ(Message(), "Please start the service to show the manual in your browser.") << state;
    }
    EXPECT_TRUE(FOpener.Opened.empty());
    manager.State = SERVICE_RUNNING;
    Click("LblHelp");
    Click("LblCronHelp");
    EXPECT_EQ(FOpener.Opened,
              (std::vector<std::string>{"http://127.0.0.1:4711/Help", "http://127.0.0.1:4711/Cron"}));
}

TEST(OpenURLTest, PutsHttpInFrontUnlessTheAddressBeginsWithIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:1218/Help", "http://127.0.0.1:1218/Help"},
        {"https://example.org/", "https://example.org/"},
        {"HTTP://EXAMPLE.ORG", "HTTP://EXAMPLE.ORG"},
        {"hTtPx", "hTtPx"},
        {"htt", "http://htt"},
        {"ftp://example.org", "http://ftp://example.org"},
        {"", "http://"},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(BrowserAddress(address), expected) << address;
    TFakeOpener opener;
    SetAddressOpener(&opener);
    EXPECT_TRUE(OpenURL("127.0.0.1:1218/Help"));
    // The opener is reset to none right after use, so later tests do not reach this local fake.
    SetAddressOpener(nullptr);
    EXPECT_EQ(opener.Opened, std::vector<std::string>{"http://127.0.0.1:1218/Help"});
}

// The timer runs 4000 ms, starting with a message. After 1500 ms the second message restarts it,
// so more than 3000 ms are left. Calling the tick handler clears the label and stops the timer.
TEST_F(MainWindowTest, ASecondMessageReplacesTheFirstAndGetsItsFullTime) {
    auto* timer = Control<QTimer>("MessageTimer");
    EXPECT_EQ(timer->interval(), 4000);
    EXPECT_FALSE(timer->isActive());
    FWindow.SetMessage("first");
    QTest::qWait(1500);
    FWindow.SetMessage("second");
    EXPECT_EQ(Message(), "second");
    // Without a restart at most 2500 ms would be left.
    EXPECT_GT(timer->remainingTime(), 3000);
    FWindow.MessageTimerTimer();
    EXPECT_EQ(Message(), "");
    EXPECT_FALSE(timer->isActive());
}

TEST_F(MainWindowTest, TestPortTellsWhetherSomethingListensOnTheTypedPort) {
    QTcpServer listener;
    // Port 0 lets the system choose a free port, on which the listener then waits.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const std::string port = std::to_string(listener.serverPort());
    TStateManager manager;
    manager.State = SERVICE_STOPPED;
    SetServiceManager(&manager);
    Show();
    // Each test asks for the service's state once.
    auto test = [&](const char* Text) {
        SetText("EdtPort", Text);
        const int before = manager.Queries;
        Click("BtnTestPort");
        EXPECT_EQ(manager.Queries - before, 1) << Text;
    };
    // The cases are: listening, closed, no number, and start-pending. The text that is no number
    // goes to Errors rather than Boxes, which is why three boxes hold the other three answers in
    // order.
    test(port.c_str());
    listener.close();
    test(port.c_str());
    test("no port");
    manager.State = SERVICE_START_PENDING;
    test(port.c_str());
    ASSERT_EQ(FDialogs.Boxes.size(), 3u);
    EXPECT_EQ(FDialogs.Boxes[0].Title, "Port check");
    EXPECT_EQ(FDialogs.Boxes[0].Text, "Port is in use.");
    EXPECT_EQ(FDialogs.Boxes[0].Icon, diError);
    EXPECT_EQ(FDialogs.Boxes[1].Text, "Port seems okay to me.");
    EXPECT_EQ(FDialogs.Boxes[1].Icon, diInformation);
    EXPECT_EQ(FDialogs.Boxes[2].Text, "Please stop service for port check");
    EXPECT_EQ(FDialogs.Boxes[2].Icon, diError);
    EXPECT_EQ(FDialogs.Errors, std::vector<std::string>{"'no port' is not a valid integer value"});
}

TEST_F(MainWindowTest, TestSSLReportsTheLoadersErrorOrSuccess) {
    Show();
    Click("BtnTestSSL");
    ::setenv("KELVORA_SSL_LIB_DIR", FBox.Root().c_str(), 1);
    Click("BtnTestSSL");
    ::unsetenv("KELVORA_SSL_LIB_DIR");
    ASSERT_EQ(FDialogs.Boxes.size(), 2u);
    EXPECT_EQ(FDialogs.Boxes[0].Title, "SSL Test");
    EXPECT_EQ(FDialogs.Boxes[0].Text, "SSL lib returned no errors.");
    EXPECT_EQ(FDialogs.Boxes[0].Icon, diInformation);
    EXPECT_EQ(FDialogs.Boxes[1].Title, "SSL Test");
    EXPECT_NE(FDialogs.Boxes[1].Text.find(FBox.Root()), std::string::npos) << FDialogs.Boxes[1].Text;
    EXPECT_EQ(FDialogs.Boxes[1].Icon, diError);
}

// A Symcon folder in the settings makes the tab visible. The box is clicked 4 px from its left
// edge, on the box itself. Checking it adds a reference to __Nesko.inc.php to the user's
// autoinclude file and writes that include from the resource. Unchecking it removes the reference
// again.
TEST_F(MainWindowTest, TheAutoincludeBoxSwitchesTheIncludeBlock) {
    const std::string symcon = FBox.Path("symcon/");
    FBox.WriteFile("symcon/scripts/__autoinclude.inc.php", "<?php\r\n// mine\r\n?>\r\n");
    WriteSettings(std::string(StoredSettings) + "[Symcon]\r\nDir=" + symcon + "\r\n");
    Show();
    auto* tabs = Control<QTabWidget>("PageControl");
    ASSERT_TRUE(tabs->isTabVisible(tabs->indexOf(Control<QWidget>("TabIPS"))));
    tabs->setCurrentWidget(Control<QWidget>("TabIPS"));
    auto* box = Control<QCheckBox>("CBAutoincludeLib");
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    EXPECT_TRUE(box->isChecked());
    SaveScreenshot(FWindow, "main-window-TabIPS");
    EXPECT_NE(FBox.ReadFile("symcon/scripts/__autoinclude.inc.php").find("__Nesko.inc.php"),
              std::string::npos);
    // What the include block reads, also where "Install Service" never ran (a packaged service).
    EXPECT_EQ(FBox.ReadFile("symcon/scripts/__Nesko.inc.php"), std::string(NeskoIncResource()));
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(FBox.ReadFile("symcon/scripts/__autoinclude.inc.php").find("__Nesko.inc.php"),
              std::string::npos);

    // Once IP-Symcon cannot be found, the next activation hides the tab.
    WriteSettings(StoredSettings);
    Click("BtnViewLog");
    ASSERT_TRUE(WaitUntil([&] { return FLogviewer.isActiveWindow(); }));
    Activate(FWindow);
    EXPECT_FALSE(tabs->isTabVisible(tabs->indexOf(Control<QWidget>("TabIPS"))));
    EXPECT_TRUE(FDialogs.Errors.empty()) << FDialogs.Errors.front();
}

TEST_F(MainWindowTest, AnIpSymconErrorAtAnActivationKeepsTheBoxAndTheTab) {
    const std::string symcon = FBox.Path("symcon/");
    FBox.WriteFile("symcon/scripts/__autoinclude.inc.php", "<?php\r\n// mine\r\n?>\r\n");
    WriteSettings(std::string(StoredSettings) + "[Symcon]\r\nDir=" + symcon + "\r\n");
    Show();
    auto* tabs = Control<QTabWidget>("PageControl");
    auto* box = Control<QCheckBox>("CBAutoincludeLib");
    ASSERT_TRUE(tabs->isTabVisible(tabs->indexOf(Control<QWidget>("TabIPS"))));
    ASSERT_FALSE(box->isChecked());
    box->setChecked(true);

    // The include file turns into a file whose reading fails (this process's memory at address 0).
    const std::string include = FBox.Path("symcon/scripts/__autoinclude.inc.php");
    ASSERT_EQ(::unlink(include.c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/mem", include.c_str()), 0);
    Click("BtnViewLog");
    ASSERT_TRUE(WaitUntil([&] { return FLogviewer.isActiveWindow(); }));
    // The failed read gives exactly one error, and both the checked box and the visible tab stay
    // as they were.
    Activate(FWindow);
    ASSERT_EQ(FDialogs.Errors.size(), 1u);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(tabs->isTabVisible(tabs->indexOf(Control<QWidget>("TabIPS"))));
}

// Both labels open local file addresses of rendered pages under share/doc/kelvora.
TEST_F(MainWindowTest, TheDocumentLinksOpenTheRenderedPages) {
    Show();
    Click("LblWebsite");
    Click("Label2");
    ASSERT_EQ(FOpener.Opened.size(), 2u);
    const QString readme = QUrl(QString::fromStdString(FOpener.Opened[0])).toLocalFile();
    const QString protocol = QUrl(QString::fromStdString(FOpener.Opened[1])).toLocalFile();
    EXPECT_TRUE(readme.endsWith("/share/doc/kelvora/README.html")) << FOpener.Opened[0];
    EXPECT_TRUE(protocol.endsWith("/share/doc/kelvora/docs/command-protocol.html")) << FOpener.Opened[1];
    // Pages a browser shows as such, with the README's tables and pictures beside them.
    const std::string page = ReadFileBytes(readme.toStdString());
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("<title>Kelvora</title>"), std::string::npos);
    EXPECT_NE(page.find("<table>"), std::string::npos);
    const std::size_t picture = page.find("src=\"docs/screenshots/");
    ASSERT_NE(picture, std::string::npos);
    // Skips the five characters of src=" and takes the path up to the closing quote. The picture
    // must exist beside the README.
    const std::string name = page.substr(picture + 5, page.find('"', picture + 5) - picture - 5);
    EXPECT_TRUE(FileExists(ExtractFilePath(readme.toStdString()) + name)) << name;
    EXPECT_NE(ReadFileBytes(protocol.toStdString()).find("<h1>"), std::string::npos);
}

// The fake opener fails, so the window still tried the address once and then shows it in a box
// with selectable text.
TEST_F(MainWindowTest, AnAddressThatNothingCanOpenIsShownToCopy) {
    TStateManager manager;
    manager.State = SERVICE_RUNNING;
    SetServiceManager(&manager);
    WriteSettings(StoredSettings);
    Show();
    FOpener.Succeeds = false;
    TRealBoxes boxes;
    Click("LblHelp");
    Settle();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Title, "Open address");
    EXPECT_EQ(boxes.Boxes[0].Text, "No web browser could be opened. Copy this address into your browser:\n\n"
                                   "http://127.0.0.1:4711/Help");
    EXPECT_TRUE(boxes.Boxes[0].Selectable);
    EXPECT_EQ(FOpener.Opened, std::vector<std::string>{"http://127.0.0.1:4711/Help"});
}

TEST_F(MainWindowTest, AServiceManagerSlowToAnswerLeavesTheWindowDrawnAndBusy) {
    Show();
    TSlowManager slow;
    SetServiceManager(&slow);
    // The pumping scope keeps the window's events running during the service manager's waits.
    const TPumpingServiceManagerScope pumping;
    TPaintCounter counter(FWindow);
    // While the state query after "Start Service" waits, the window's event loop runs: it repaints,
    // the cursor stays busy, and then the test lets the query go.
    bool ranDuringTheCall = false;
    int paintsDuringTheCall = 0;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    // Fires 50 ms into the click, while the query after the start waits. It records whether the
    // query is under way and the cursor shape, then forces a repaint. 300 ms later it counts the
    // paints and releases the query.
    QTimer::singleShot(50, &FWindow, [&] {
        ranDuringTheCall = slow.Asked && !slow.Answered;
        cursor = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor;
        const int before = counter.Paints;
        FWindow.update();
        QTimer::singleShot(300, &FWindow, [&, before] {
            paintsDuringTheCall = counter.Paints - before;
            slow.LetGo();
        });
    });
    Click("BtnStart");
    EXPECT_TRUE(ranDuringTheCall);
    EXPECT_GT(paintsDuringTheCall, 0);
    EXPECT_EQ(cursor, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // The query answers stopped after the start, so the window reports failure and the not-running
    // label. The override cursor is gone once the click returns.
    EXPECT_EQ(Message(), "Operation failed...");
    EXPECT_EQ(Control<QLabel>("LblServiceRunning")->text(), "Kelvora is not running");
    EXPECT_TRUE(FDialogs.Errors.empty());
}

TEST_F(MainWindowTest, WaitsOfTheServiceManagerKeepTheWindowWorking) {
    bool fired = false;
    QTimer::singleShot(50, &FWindow, [&] { fired = true; });
    // The 50 ms timer fires only because WaitPumping runs the event loop during its 400 ms.
    WaitPumping(400);
    EXPECT_TRUE(fired);
}

} // namespace
} // namespace kelvora::test
