/*
 * Drives the console's main window against a cloud simulator through the object names of its
 * controls: cleaning, saving, fetching an authorization code, choosing a backend and testing the
 * connection. Each test writes a settings file built by SettingsFor and activates the window. It
 * then edits fields and clicks, and checks the fake dialogs, the simulator's tasks and requests,
 * and the bytes of the saved file. The modal authorization window blocks the click that opens it,
 * so timers do the work: TAuthDriver hands the window's browser to a step function on each tick,
 * and ClickOnConsentPage presses a link of the consent page by its element id.
 */
#include "ConsoleSupport.h"

#include "common/CloudSim.h"
#include "common/DavServer.h"
#include "common/FakeServiceManager.h"
#include "console/AuthBrowser.h"
#include "console/FrmKelvora.h"
#include "console/LogViewer.h"
#include "platform/ServiceManager.h"
#include "schedule/Cleaner.h"
#include "shell/Ini.h"
#include "shell/Paths.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <csignal>
#include <sys/resource.h>

namespace kelvora::test {
namespace {

// Builds the INI text with CRLF line ends. The Wunderlist section gets port 4711 and the given
// code. The Purgelot section gets the given list ids with Mode 0 and Time 00:00. The Cloud section
// gets every field of Cloud. Some tests compare the saved file byte for byte with this text, and
// one replaces Time=00:00 by its position, so the layout matters.
std::string SettingsFor(const TCloudSettings& Cloud, const std::string& Code, const std::string& Lists) {
    return "[Wunderlist]\r\nPort=4711\r\nAuthCode=" + Code +
           "\r\nLogSize=14\r\n[Purgelot]\r\nMode=0\r\nTime=00:00\r\n" + "Cron=\r\nLists=" + Lists +
           "\r\n[Cloud]\r\nClientID=" + Cloud.ClientID + "\r\nClientSecret=" + Cloud.ClientSecret +
           "\r\nAPIHost=" + Cloud.APIHost + "\r\nAuthHost=" + Cloud.AuthHost +
           "\r\nAuthorizeHost=" + Cloud.AuthorizeHost + "\r\nRedirectURI=" + Cloud.RedirectURI +
           "\r\nCAFile=" + Cloud.CAFile + "\r\n";
}

// Scans the tasks array of the simulator's state for an entry whose id equals Id. State is taken
// by value so the non-const operator[] never touches the caller's object.
bool HasTask(nlohmann::json State, int Id) {
    for (const auto& task : State["tasks"])
        if (task["id"] == Id)
            return true;
    return false;
}

class CloudWindowTest : public ConsoleTest {
protected:
    // The log viewer is attached before any test activates the window.
    CloudWindowTest() { FWindow.SetLogviewer(&FLogviewer); }

    template <class TWidget> TWidget* Control(const char* Name) { return Find<TWidget>(FWindow, Name); }
    std::string Text(const char* Edit) { return Control<QLineEdit>(Edit)->text().toStdString(); }
    void Click(const char* Name) { QTest::mouseClick(Control<QWidget>(Name), Qt::LeftButton); }
    std::string Message() { return Control<QLabel>("LblMessage")->text().toStdString(); }

    // Members are built in this order and destroyed in reverse, so the simulator outlives the
    // window and the log viewer.
    TCloudSim FSim;
    TFrmKelvora FWindow;
    TFrmLogviewer FLogviewer;
};

TEST_F(CloudWindowTest, CleanNowDeletesTheCompletedTasksAndSaysDone) {
    // List 1 is the one chosen for cleaning; afterwards task 103 must be gone from the simulator
    // while task 101 remains.
    WriteSettings(SettingsFor(FSim.CloudSettings(), "goodcode", "1"));
    Activate(FWindow);
    Control<QTabWidget>("PageControl")->setCurrentWidget(Control<QWidget>("TabSheet1"));
    Click("BtnCleanNow");
    EXPECT_TRUE(FDialogs.Boxes.empty());
    EXPECT_TRUE(FDialogs.Errors.empty());
    EXPECT_EQ(Message(), "Done");
    // Besides the Done text, the message timer must be running after the cleaning.
    EXPECT_TRUE(Control<QTimer>("MessageTimer")->isActive());
    EXPECT_FALSE(HasTask(FSim.State(), 103));
    EXPECT_TRUE(HasTask(FSim.State(), 101));
    // No wait cursor may be left behind. The other tests repeat this check after both success and
    // failure.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(CloudWindowTest, CleanNowReportsTheCloudsRefusalAndStillSaves) {
    WriteSettings(SettingsFor(FSim.CloudSettings(), "refusedcode", ""));
    Activate(FWindow);
    // The port is changed but not saved. The file check below shows the click saved it even though
    // the cloud refused the code.
    Control<QLineEdit>("EdtPort")->setText("4712");
    Click("BtnCleanNow");
    ASSERT_EQ(FDialogs.Boxes.size(), 1u);
    EXPECT_EQ(FDialogs.Boxes[0].Title, "Wunderlist Error");
    EXPECT_EQ(FDialogs.Boxes[0].Text, BadRequestText);
    EXPECT_EQ(FDialogs.Boxes[0].Icon, diError);
    EXPECT_EQ(Message(), "Syncing with Wunderlist...");
    EXPECT_EQ(TIniFile(SettingsFile()).ReadString("Wunderlist", "Port", ""), "4712");
    EXPECT_TRUE(HasTask(FSim.State(), 103));

    // With goodcode the authorization passes, so the second box reports the 503 on the lists path.
    // Its text must be longer than CloudErrorText alone.
    FSim.AddFault(R"({"path":"/api/v1/lists","status":503,"times":0})");
    Control<QLineEdit>("EdtAuthCode")->setText("goodcode");
    Click("BtnCleanNow");
    ASSERT_EQ(FDialogs.Boxes.size(), 2u);
    EXPECT_TRUE(FDialogs.Boxes[1].Text.starts_with("Wunderlist returned an Error: \r\n"))
        << FDialogs.Boxes[1].Text;
    EXPECT_GT(FDialogs.Boxes[1].Text.size(), CloudErrorText.size());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Files of the process cannot grow beyond a few bytes while it lives, root or not.
class TFileSizeLimit {
public:
    // Lowers the soft file size limit to 16 bytes and ignores SIGXFSZ. A larger write then fails
    // with an error instead of the signal killing the test process. The destructor restores the
    // old limit and handler.
    TFileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = FOld;
        // Only the soft limit changes, so the destructor can raise it back to FOld without
        // privilege.
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~TFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = nullptr;
};

TEST_F(CloudWindowTest, SettingsThatCannotBeWrittenOfferNoRestartAndMakeNoCloudCall) {
    const std::string settings = SettingsFor(FSim.CloudSettings(), "goodcode", "1");
    WriteSettings(settings);
    TFakeServiceManager running;
    // A running service would give the save a question to ask, so an empty Questions list shows
    // that the failed save offered no restart.
    running.State = SERVICE_RUNNING;
    SetServiceManager(&running);
    Activate(FWindow);
    // Requests made during activation are dropped, so only those caused by the clicks below count.
    FSim.ClearRequests();
    Control<QLineEdit>("EdtPort")->setText("4712");
    {
        // The limit lasts only for the two clicks. Its scope ends before the checks, so the test's
        // own file reads are not limited.
        const TFileSizeLimit limit;
        Click("BtnSave");
        Control<QTabWidget>("PageControl")->setCurrentWidget(Control<QWidget>("TabSheet1"));
        Click("BtnCleanNow");
    }
    // Each click fails on writing the settings. The cleaning therefore sends no request and
    // deletes nothing, and the file keeps its original bytes.
    ASSERT_EQ(FDialogs.Errors.size(), 2u);
    EXPECT_NE(FDialogs.Errors[0].find(SettingsFile()), std::string::npos) << FDialogs.Errors[0];
    EXPECT_TRUE(FDialogs.Questions.empty());
    EXPECT_TRUE(FSim.Requests().empty());
    EXPECT_TRUE(HasTask(FSim.State(), 103));
    EXPECT_EQ(ReadSettings(), settings);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(CloudWindowTest, CleanNowWithAPortThatIsNoNumberMakesNoCloudCall) {
    WriteSettings(SettingsFor(FSim.CloudSettings(), "goodcode", ""));
    Activate(FWindow);
    FSim.ClearRequests();
    // A port that is no number stops the cleaning before any request, with the integer conversion
    // error text as the only error.
    Control<QLineEdit>("EdtPort")->setText("x");
    Click("BtnCleanNow");
    EXPECT_EQ(FDialogs.Errors, std::vector<std::string>{"'x' is not a valid integer value"});
    // The message already shows the syncing text when the port check fails, and it stays there.
    EXPECT_EQ(Message(), "Syncing with Wunderlist...");
    EXPECT_TRUE(FSim.Requests().empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Drives the modal authorization window from the event loop: `step` runs every 200 ms with the
// window's browser until it returns true. A window that is still open after 60 s is closed.
class TAuthDriver {
public:
    // The timer starts on construction and stops when the driver is destroyed. A driver must
    // therefore live across the click that opens the modal window, whose own event loop runs the
    // ticks.
    explicit TAuthDriver(std::function<bool(TAuthBrowser&, QWebEngineView&)> Step) : FStep(std::move(Step)) {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
        FTimer.start(200);
    }
    bool Done() const { return FDone; }

private:
    // Ticks count only while a TAuthBrowser is the active modal widget; after 300 of them, 60 s at
    // 200 ms, the window is rejected. Once Step has returned true it is not called again, and the
    // window stays open until something else closes it.
    void Tick() {
        auto* window = qobject_cast<TAuthBrowser*>(QApplication::activeModalWidget());
        if (window == nullptr)
            return;
        if (++FTicks > 300) {
            window->reject();
            return;
        }
        // Until the child view named Browser exists, a tick only counts.
        auto* view = window->findChild<QWebEngineView*>(QStringLiteral("Browser"));
        if (!FDone && view != nullptr && FStep(*window, *view))
            FDone = true;
    }

    std::function<bool(TAuthBrowser&, QWebEngineView&)> FStep;
    QTimer FTimer;
    int FTicks = 0;
    bool FDone = false;
};

// Clicks a link of the consent page as soon as it is there.
bool ClickOnConsentPage(QWebEngineView& View, const char* Id, bool* Screenshot = nullptr) {
    // Returning false makes the driver try again on its next tick until the page titled "Authorize
    // access" has loaded. The click runs asynchronously in the page, so true means it was sent,
    // not that it took effect.
    if (View.title() != "Authorize access")
        return false;
    // The screenshot is taken only when a flag is passed, and only on the first visit of the page.
    if (Screenshot != nullptr && !*Screenshot) {
        SaveScreenshot(*View.window(), "authorization-window");
        *Screenshot = true;
    }
    View.page()->runJavaScript(
        QStringLiteral("document.getElementById('%1').click();").arg(QLatin1String(Id)));
    return true;
}

TEST_F(CloudWindowTest, GetItNowPutsTheCodeTheErrorOrNothingIntoTheField) {
    WriteSettings(SettingsFor(FSim.CloudSettings(), "oldcode", ""));
    Activate(FWindow);
    // Returning from the window reloads the controls first, so only the code and the Cloud values
    // that the request was made with stay new.
    Control<QLineEdit>("EdtPort")->setText("9999");
    // Both edits are typed but not saved. After the window closes, the port is back to the file's
    // 4711, while the client secret the request was made with stays as typed.
    Control<QLineEdit>("EdtClientSecret")->setText("typedsecret");

    bool screenshot = false;
    {
        TAuthDriver allow([&](TAuthBrowser& Window, QWebEngineView& View) {
            EXPECT_EQ(Window.windowTitle(), "Just some browserwindow");
            // The state the window holds must be 12 characters long.
            EXPECT_EQ(Window.State().size(), 12u);
            return ClickOnConsentPage(View, "allow", &screenshot);
        });
        Click("Button1");
        EXPECT_TRUE(allow.Done());
    }
    EXPECT_EQ(Text("EdtAuthCode"), "goodcode");
    EXPECT_EQ(Text("EdtPort"), "4711");
    EXPECT_EQ(Text("EdtClientSecret"), "typedsecret");
    EXPECT_TRUE(screenshot);

    // The state of the denied request is kept so the third round can replay it.
    std::string firstState;
    {
        TAuthDriver deny([&](TAuthBrowser& Window, QWebEngineView& View) {
            firstState = Window.State();
            return ClickOnConsentPage(View, "deny");
        });
        Click("Button1");
        EXPECT_TRUE(deny.Done());
    }
    // On a denial, the field gets the error name from the answer instead of a code.
    EXPECT_EQ(Text("EdtAuthCode"), "access_denied");

    {
        // An address that carries only an earlier state does not close the window; the user does.
        TAuthDriver close([&](TAuthBrowser& Window, QWebEngineView& View) {
            if (View.title() != "Authorize access")
                return false;
            // Each opening of the window has a new state, so the replayed one is stale.
            EXPECT_NE(Window.State(), firstState);
            // An address carrying the old state and a code must not count as an answer. The window
            // is rejected 1.5 s later, as a user closing it would, and the field ends up empty.
            View.load(QUrl(QString::fromStdString("https://" + FSim.ApiHost() + "/none?state=" + firstState +
                                                  "&code=stale")));
            QTimer::singleShot(1500, &Window, [&Window] { Window.reject(); });
            return true;
        });
        Click("Button1");
        EXPECT_TRUE(close.Done());
    }
    EXPECT_EQ(Text("EdtAuthCode"), "");
    EXPECT_TRUE(FDialogs.Errors.empty());
}

TEST_F(CloudWindowTest, GetItNowKeepsTheCodeAndTheTypedCloudValuesWhenTheReloadFails) {
    // The saved authorization host is wrong; the request goes out with the one typed, unsaved.
    TCloudSettings saved = FSim.CloudSettings();
    // The simulator's real host is kept to be typed into the edit, while the file gets a host
    // under the reserved .invalid domain.
    const std::string typedHost = saved.AuthorizeHost;
    saved.AuthorizeHost = "nowhere.invalid";
    const std::string settings = SettingsFor(saved, "oldcode", "");
    WriteSettings(settings);
    Activate(FWindow);
    Control<QLineEdit>("EdtAuthorizeHost")->setText(QString::fromStdString(typedHost));

    TRealBoxes boxes;
    // Should a report bring the reload back, its second report mends the file so that the loop ends.
    int timeErrors = 0;
    boxes.OnBox = [&](const TShownBox& Box) {
        if (Box.Text == "'25:99' is not a valid time" && ++timeErrors == 2)
            WriteSettings(settings);
    };
    TAuthDriver allow([&](TAuthBrowser&, QWebEngineView& View) {
        if (View.title() != "Authorize access")
            return false;
        // While the window is open the stored time becomes unreadable: the reload after it fails.
        std::string broken = settings;
        // "Time=00:00" is 10 characters long, and it is replaced in place by the unreadable 25:99.
        broken.replace(broken.find("Time=00:00"), 10, "Time=25:99");
        WriteSettings(broken);
        return ClickOnConsentPage(View, "allow");
    });
    Click("Button1");
    // Settle waits for the report box to close and reactivates the window twice, which gives a
    // repeated reload the chance to show up.
    Settle(FWindow);
    EXPECT_TRUE(allow.Done());
    EXPECT_EQ(Text("EdtAuthCode"), "goodcode");
    EXPECT_EQ(Text("EdtAuthorizeHost"), typedHost);
    // Exactly one box shows that the failed reload did not come back when the window was
    // reactivated.
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Text, "'25:99' is not a valid time");
}

TEST_F(CloudWindowTest, TheAuthorizationWindowRestoredFromMinimisedKeepsItsPageAndState) {
    WriteSettings(SettingsFor(FSim.CloudSettings(), "oldcode", ""));
    Activate(FWindow);
    std::string state;
    std::string page;
    int step = 0;
    TAuthDriver driver([&](TAuthBrowser& Window, QWebEngineView& View) {
        if (View.title() != "Authorize access")
            return false;
        // Each tick on the consent page moves one step. The first records the state and the
        // address and minimises the window. The second restores it. The next three wait. The step
        // after that checks that neither the state nor the address changed, and allows.
        switch (step++) {
        case 0:
            state = Window.State();
            page = View.url().toString().toStdString();
            Window.setWindowState(Qt::WindowMinimized);
            return false;
        case 1:
            Window.setWindowState(Qt::WindowNoState);
            return false;
        case 2:
        case 3:
        case 4:
            // Time for a new page to start loading.
            return false;
        default:
            EXPECT_EQ(Window.State(), state);
            EXPECT_EQ(View.url().toString().toStdString(), page);
            return ClickOnConsentPage(View, "allow");
        }
    });
    Click("Button1");
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Text("EdtAuthCode"), "goodcode");
}

// The Cloud tab shows the fields of the chosen back-end; an authorization code belongs to the
// Wunderlist-style cloud only.
TEST_F(CloudWindowTest, TheBackendChoiceShowsItsFieldsAndSavesOnlyWhatChanged) {
    const std::string settings = SettingsFor(FSim.CloudSettings(), "goodcode", "");
    WriteSettings(settings);
    Activate(FWindow);
    // Row visibility in the form layout tells which fields the chosen backend shows.
    auto* form = Control<QWidget>("TabCloud")->findChild<QFormLayout*>("cloudForm");
    ASSERT_NE(form, nullptr);
    auto* backend = Control<QComboBox>("CBBackend");
    const auto shown = [&](const char* Edit) { return form->isRowVisible(Control<QWidget>(Edit)); };
    EXPECT_EQ(backend->currentText(), "Wunderlist");
    EXPECT_TRUE(shown("EdtClientID"));
    EXPECT_FALSE(shown("EdtCalDAVURL"));
    EXPECT_TRUE(Control<QPushButton>("Button1")->isEnabled());
    // The CalDAV password is masked even while its row is hidden.
    EXPECT_EQ(Control<QLineEdit>("EdtCalDAVPassword")->echoMode(), QLineEdit::Password);

    // Saved as loaded: no new key enters the file.
    Click("BtnSave");
    const std::string saved = ReadSettings();
    EXPECT_EQ(saved.find("Backend"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("[CalDAV]"), std::string::npos) << saved;

    backend->setCurrentText("CalDAV");
    EXPECT_FALSE(shown("EdtClientID"));
    EXPECT_FALSE(shown("EdtCAFile"));
    for (const char* edit : {"EdtCalDAVURL", "EdtCalDAVUser", "EdtCalDAVPassword", "EdtCalDAVCAFile"})
        EXPECT_TRUE(shown(edit)) << edit;
    // With CalDAV chosen, both the button that fetches a code and the code edit are disabled.
    EXPECT_FALSE(Control<QPushButton>("Button1")->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>("EdtAuthCode")->isEnabled());
    Control<QLineEdit>("EdtCalDAVURL")->setText("https://dav.example/anna/");
    Control<QLineEdit>("EdtCalDAVPassword")->setText("davsecret");
    Click("BtnSave");
    const TCloudSettings cloud = LoadCloudSettings();
    EXPECT_EQ(cloud.Backend, "CalDAV");
    EXPECT_EQ(cloud.CalDAVURL, "https://dav.example/anna/");
    EXPECT_EQ(cloud.CalDAVPassword, "davsecret");
    EXPECT_EQ(cloud.ClientID, FSim.CloudSettings().ClientID) << "the hidden fields keep their values";

    // The next activation brings the choice back from the file.
    backend->setCurrentText("Wunderlist");
    // FormActivate is called directly, and the choice read from the file overrides the unsaved
    // switch back to Wunderlist.
    FWindow.FormActivate();
    EXPECT_EQ(backend->currentText(), "CalDAV");
    EXPECT_FALSE(Control<QPushButton>("Button1")->isEnabled());
}

TEST_F(CloudWindowTest, TestConnectionSynchronisesWithWhatTheTabHolds) {
    WriteSettings(SettingsFor(FSim.CloudSettings(), "goodcode", ""));
    Activate(FWindow);
    Click("BtnTestCloud");
    ASSERT_EQ(FDialogs.Boxes.size(), 1u);
    EXPECT_EQ(FDialogs.Boxes[0].Title, "Test connection");
    // The simulator's three lists appear by id and title, after a count line.
    EXPECT_EQ(FDialogs.Boxes[0].Text, "3 lists found:\n1 Shopping\n2 Tom's list\n3 Work");
    EXPECT_EQ(FDialogs.Boxes[0].Icon, diInformation);

    // The typed, unsaved values are the ones tested.
    Control<QLineEdit>("EdtAuthCode")->setText("badcode");
    Click("BtnTestCloud");
    ASSERT_EQ(FDialogs.Boxes.size(), 2u);
    EXPECT_EQ(FDialogs.Boxes[1].Text,
              "The connection failed at \"Authentication\": HTTP/1.1 400 Bad Request");
    EXPECT_EQ(FDialogs.Boxes[1].Icon, diError);

    // A local Radicale server with a single calendar named Errands is the CalDAV peer.
    TRadicaleServer radicale;
    radicale.MakeCalendar("errands", "Errands");
    Control<QComboBox>("CBBackend")->setCurrentText("CalDAV");
    Control<QLineEdit>("EdtCalDAVURL")->setText(QString::fromStdString(radicale.URL(radicale.HomePath())));
    Control<QLineEdit>("EdtCalDAVUser")->setText(QString::fromStdString(radicale.User()));
    Control<QLineEdit>("EdtCalDAVPassword")->setText(QString::fromStdString(radicale.Password()));
    // The server's own CA file is typed in, so that its certificate verifies.
    Control<QLineEdit>("EdtCalDAVCAFile")->setText(QString::fromStdString(radicale.CAFile()));
    Click("BtnTestCloud");
    ASSERT_EQ(FDialogs.Boxes.size(), 3u);
    EXPECT_EQ(FDialogs.Boxes[2].Text, "1 list found:\n1 Errands");
    EXPECT_EQ(FDialogs.Boxes[2].Icon, diInformation);

    Control<QLineEdit>("EdtCalDAVPassword")->setText("wrong");
    Click("BtnTestCloud");
    ASSERT_EQ(FDialogs.Boxes.size(), 4u);
    // Only the end of the text is fixed: the server's 401 status.
    EXPECT_TRUE(FDialogs.Boxes[3].Text.ends_with(" 401 Unauthorized")) << FDialogs.Boxes[3].Text;
    EXPECT_EQ(FDialogs.Boxes[3].Icon, diError);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(FDialogs.Errors.empty());
    EXPECT_EQ(ReadSettings().find("Backend"), std::string::npos) << "testing saves nothing";
}

TEST_F(CloudWindowTest, WithoutTheCAFileTheSimulatorsCertificateIsRefused) {
    TCloudSettings cloud = FSim.CloudSettings();
    // Without a CA file, the simulator's self-signed certificate has nothing to be verified
    // against.
    cloud.CAFile.clear();
    WriteSettings(SettingsFor(cloud, "oldcode", ""));
    Activate(FWindow);
    FSim.ClearRequests();
    // Refused, the page never arrives; after 5 s the user gives up.
    int ticks = 0;
    std::string title;
    std::string host;
    TAuthDriver refuse([&](TAuthBrowser& Window, QWebEngineView& View) {
        // 25 ticks of 200 ms make the 5 s wait before the view is read and the window rejected.
        if (++ticks < 25)
            return false;
        title = View.title().toStdString();
        host = View.url().host().toStdString() + ":" + std::to_string(View.url().port());
        Window.reject();
        return true;
    });
    Click("Button1");
    EXPECT_TRUE(refuse.Done());
    EXPECT_NE(title, "Authorize access");
    // The view is left at the API host, and no request ever reached the simulator.
    EXPECT_EQ(host, FSim.ApiHost());
    EXPECT_EQ(Text("EdtAuthCode"), "");
    EXPECT_TRUE(FSim.Requests().empty());
}

} // namespace
} // namespace kelvora::test
