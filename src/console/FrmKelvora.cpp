/*
 * Implements the console's settings window. It builds the widgets from the designer form and binds
 * each signal to a handler run through RunHandler, so errors become error reports. It moves
 * settings between the controls and the stored files. Every activation reloads all controls
 * through SettingsToControls, and saving writes them back through ControlsToSettings. The cloud
 * section is written only when it differs from what was loaded. FSettings and FCloud hold the
 * values last loaded or saved, which other handlers use, such as the port for the help pages.
 */
#include "console/FrmKelvora.h"

#include "backends/CloudFactory.h"
#include "console/AdminState.h"
#include "console/AuthBrowser.h"
#include "console/ConsoleDialogs.h"
#include "console/ConsoleImages.h"
#include "console/LinkLabel.h"
#include "console/LogViewer.h"
#include "control/Diagnostics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "schedule/Cleaner.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"
#include "symcon/SymconInstaller.h"
#include "ui_FrmKelvora.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QFile>
#include <QIcon>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <stdexcept>

namespace kelvora {

namespace {

constexpr int MessageTimerIntervalMs = 4000;
const QColor Maroon(128, 0, 0);
const QColor Green(0, 128, 0);
constexpr std::string_view RestartQuestion = "Changes detected. Restart Service now?";
constexpr std::string_view StartServiceForHelpText =
    "Please start the service to show the manual in your browser.";
constexpr std::string_view CleanNowSyncingText = "Syncing with Wunderlist...";
constexpr std::string_view CleanNowDoneText = "Done";
constexpr std::string_view CloudErrorTitle = "Wunderlist Error";
constexpr std::string_view PortCheckTitle = "Port check";
constexpr std::string_view SSLTestTitle = "SSL Test";
constexpr std::string_view CloudTestTitle = "Test connection";
// Positions in the backend combo box; CloudFromControls and CloudToControls map them to and from
// the stored backend.
constexpr int WunderlistChoice = 0;
constexpr int CalDAVChoice = 1;

// The busy cursor for the lifetime of the object; the cursor that was shown before comes back.
class TBusyCursor {
public:
    // Override cursors stack, so nested busy sections each restore only their own level.
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

QString ToQ(std::string_view Text) {
    // Converts by explicit length, so text without a terminating null, or with embedded nulls, is
    // taken whole.
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string FromQ(const QString& Text) {
    return Text.toStdString();
}

void SetTextColor(QWidget* Widget, const QColor& Color) {
    QPalette palette = Widget->palette();
    palette.setColor(QPalette::WindowText, Color);
    Widget->setPalette(palette);
}

// Editable fields wear the tooltip background, as the window's other fields do.
void MarkEditable(QWidget* Widget) {
    QPalette palette = Widget->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::ToolTipBase));
    palette.setColor(QPalette::Text, palette.color(QPalette::ToolTipText));
    Widget->setPalette(palette);
}

// A document as the browser opens it: the HTML page rendered from it at build time, in
// share/doc/kelvora beside the program's bin folder (also in the build tree).
std::string DocumentURL(const std::string& Page) {
    const std::string bin = ExtractFilePath(ExecutablePath());
    // The last character of the bin folder's path is cut off so that ExtractFilePath yields its
    // parent. With the program in /opt/app/bin, README.html resolves to
    // /opt/app/share/doc/kelvora/README.html.
    const std::string file = ExtractFilePath(bin.substr(0, bin.size() - 1)) + "share/doc/kelvora/" + Page;
    // The local path becomes a fully encoded file URL, so spaces and other special characters
    // reach the browser intact.
    return QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded).toStdString();
}

} // namespace

// Reads 4096-byte blocks until an empty read, then checks the file's error state, so a read
// failure is raised instead of hashing a shortened file. The digest is returned as 32 upper-case
// hex characters.
std::string FileMD5(const std::string& FileName) {
    QFile file(QString::fromStdString(FileName));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + FileName + "\". " + FromQ(file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (;;) {
        const QByteArray block = file.read(4096);
        if (block.isEmpty())
            break;
        hash.addData(block);
    }
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read file \"" + FileName + "\". " + FromQ(file.errorString()));
    return hash.result().toHex().toUpper().toStdString();
}

// The activation watcher gets a callback that runs FormActivate through RunHandler. BuildControls
// must come before FormCreate, which writes to widgets that setupUi creates.
TFrmKelvora::TFrmKelvora(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FProgramFile(ExecutablePath()), FActivation(*this, [this] { RunHandler([this] { FormActivate(); }); }),
      FUi(std::make_unique<Ui::FrmKelvora>()) {
    BuildControls();
    RunHandler([this] { FormCreate(); });
}

TFrmKelvora::~TFrmKelvora() = default;

template <class TSender, class TSignal>
void TFrmKelvora::Bind(TSender* Sender, TSignal Signal, void (TFrmKelvora::*Handler)()) {
    // Each connection wraps the member handler in RunHandler, so an exception from any bound
    // handler becomes an error report instead of leaving the slot.
    connect(Sender, Signal, this, [this, Handler] { RunHandler([this, Handler] { (this->*Handler)(); }); });
}

void TFrmKelvora::BuildControls() {
    FUi->setupUi(this);
    setWindowIcon(QIcon(KelvoraLogo(QSize(32, 32))));
    FUi->ImgAdmin->setPixmap(WarningSign(QSize(16, 18)));
    FUi->Image1->setPixmap(KelvoraLogo(QSize(66, 66)));
    for (QWidget* field : std::initializer_list<QWidget*>{
             FUi->EdtAuthCode, FUi->EdtPort, FUi->SpinEditLogSize, FUi->DTPCleanerTime, FUi->EdtCleanerCron,
             FUi->MemoCleanerLists, FUi->EdtClientID, FUi->EdtClientSecret, FUi->EdtAPIHost, FUi->EdtAuthHost,
             FUi->EdtAuthorizeHost, FUi->EdtRedirectURI, FUi->EdtCAFile, FUi->EdtCalDAVURL,
             FUi->EdtCalDAVUser, FUi->EdtCalDAVPassword, FUi->EdtCalDAVCAFile})
        MarkEditable(field);
    // The timer is a child of the window, so Qt deletes it with the window. It is started only by
    // SetMessage, never here.
    MessageTimer = new QTimer(this);
    MessageTimer->setObjectName(QStringLiteral("MessageTimer"));
    MessageTimer->setInterval(MessageTimerIntervalMs);

    Bind(FUi->BtnSave, &QPushButton::clicked, &TFrmKelvora::BtnSaveClick);
    Bind(FUi->BtnCleanNow, &QPushButton::clicked, &TFrmKelvora::BtnCleanNowClick);
    Bind(FUi->Button1, &QPushButton::clicked, &TFrmKelvora::Button1Click);
    Bind(FUi->BtnViewLog, &QPushButton::clicked, &TFrmKelvora::BtnViewLogClick);
    Bind(FUi->CBAutoincludeLib, &QCheckBox::clicked, &TFrmKelvora::CBAutoincludeLibClick);
    Bind(FUi->LblHelp, &TLinkLabel::Clicked, &TFrmKelvora::LblHelpClick);
    Bind(FUi->LblCronHelp, &TLinkLabel::Clicked, &TFrmKelvora::LblCronHelpClick);
    Bind(FUi->LblWebsite, &TLinkLabel::Clicked, &TFrmKelvora::LblWebsiteClick);
    Bind(FUi->Label2, &TLinkLabel::Clicked, &TFrmKelvora::Label2Click);
    Bind(MessageTimer, &QTimer::timeout, &TFrmKelvora::MessageTimerTimer);
    Bind(FUi->BtnInstall, &QPushButton::clicked, &TFrmKelvora::BtnInstallClick);
    Bind(FUi->BtnStart, &QPushButton::clicked, &TFrmKelvora::BtnStartClick);
    Bind(FUi->BtnStop, &QPushButton::clicked, &TFrmKelvora::BtnStopClick);
    Bind(FUi->BtnUninstall, &QPushButton::clicked, &TFrmKelvora::BtnUninstallClick);
    Bind(FUi->BtnTestPort, &QPushButton::clicked, &TFrmKelvora::BtnTestPortClick);
    Bind(FUi->BtnTestSSL, &QPushButton::clicked, &TFrmKelvora::BtnTestSSLClick);
    Bind(FUi->CBBackend, &QComboBox::currentIndexChanged, &TFrmKelvora::CBBackendChange);
    Bind(FUi->BtnTestCloud, &QPushButton::clicked, &TFrmKelvora::BtnTestCloudClick);
}

void TFrmKelvora::FormCreate() {
    setWindowTitle(ToQ("Kelvora v" + GetFileVersionText(ExecutablePath())));
    FUi->LblMessage->clear();
    // The warning image and its label show whenever the admin state is anything other than
    // asEnabled.
    const bool enabled = GetAdminState() == asEnabled;
    FUi->ImgAdmin->setVisible(!enabled);
    FUi->LblAdmin->setVisible(!enabled);
    FUi->PageControl->setCurrentIndex(0);
}

bool TFrmKelvora::event(QEvent* Event) {
    // Qt handles the event first; the activation watcher then sees every event, whatever the
    // result.
    const bool handled = QWidget::event(Event);
    FActivation.Event(*Event);
    return handled;
}

void TFrmKelvora::closeEvent(QCloseEvent* Event) {
    // Closed is emitted after the base class has handled the close.
    QWidget::closeEvent(Event);
    emit Closed();
}

void TFrmKelvora::FormActivate() {
    SettingsToControls();
}

void TFrmKelvora::SettingsToControls() {
    // The service state is refreshed before the settings load, so the labels are current even when
    // loading throws.
    UpdateServiceState(*this);
    LoadSettings(FSettings);
    FUi->EdtPort->setText(QString::number(FSettings.Port));
    FUi->EdtAuthCode->setText(ToQ(FSettings.AuthCode));
    FUi->SpinEditLogSize->setValue(FSettings.LogSize);
    switch (FSettings.CleanerMode) {
    case cmOff:
        FUi->RBCleanerOff->setChecked(true);
        break;
    case cmTime:
        FUi->RBCleanerTime->setChecked(true);
        break;
    case cmCron:
        FUi->RBCleanerCron->setChecked(true);
        break;
    }
    const TTimeOfDay time = StrToTime(FSettings.CleanerTime);
    FUi->DTPCleanerTime->setTime(QTime(time.Hour, time.Minute, time.Second, time.Millisecond));
    FUi->EdtCleanerCron->setText(ToQ(FSettings.CleanerCron));
    FUi->MemoCleanerLists->setPlainText(ToQ(FSettings.CleanerLists));
    FCloud = LoadCloudSettings();
    CloudToControls(FCloud);
    FUi->CBAutoincludeLib->setChecked(IsAutoincludePresent());
    // The tab shows only while IsIpsInstalled is true, checked again at every activation.
    FUi->PageControl->setTabVisible(FUi->PageControl->indexOf(FUi->TabIPS), IsIpsInstalled());
}

QLineEdit* TFrmKelvora::CloudField(const TSettingRow& Row) const {
    // Each cloud setting row maps to a line edit named "Edt" plus the row's name, so a row
    // ClientID maps to EdtClientID. A row without such a field throws logic_error.
    auto* field = findChild<QLineEdit*>(QStringLiteral("Edt") + QString::fromLatin1(Row.Name));
    if (field == nullptr)
        throw std::logic_error(std::string("The setting ") + Row.Name +
                               " has no field on the tab \"Cloud Settings\".");
    return field;
}

TCloudSettings TFrmKelvora::CloudFromControls() const {
    // The rows are applied onto a copy of FCloud, so values without a field, such as the backend,
    // start as loaded.
    TAllSettings all;
    all.Cloud = FCloud;
    for (const TSettingRow& row : SettingRows())
        if (GroupOf(row) == sgCloud && row.Kind != skBackend)
            SetSettingText(row, all, FromQ(CloudField(row)->text()));
    // An unchanged choice keeps the file's spelling, so the section is not rewritten for it.
    const int choice = FUi->CBBackend->currentIndex();
    if (choice != (IsCalDAVBackend(FCloud) ? CalDAVChoice : WunderlistChoice))
        all.Cloud.Backend = choice == CalDAVChoice ? "CalDAV" : "Wunderlist";
    return all.Cloud;
}

void TFrmKelvora::CloudToControls(const TCloudSettings& Cloud) {
    TAllSettings all;
    all.Cloud = Cloud;
    for (const TSettingRow& row : SettingRows())
        if (GroupOf(row) == sgCloud && row.Kind != skBackend)
            CloudField(row)->setText(ToQ(SettingText(row, all)));
    FUi->CBBackend->setCurrentIndex(IsCalDAVBackend(Cloud) ? CalDAVChoice : WunderlistChoice);
    // Called directly because setCurrentIndex emits no signal when the index is unchanged, yet the
    // rows shown must still match the choice.
    CBBackendChange();
}

void TFrmKelvora::CBBackendChange() {
    const bool calDAV = FUi->CBBackend->currentIndex() == CalDAVChoice;
    for (const TSettingRow& row : SettingRows()) {
        if (GroupOf(row) != sgCloud || row.Kind == skBackend)
            continue;
        // A row belongs to the CalDAV choice exactly when its section is "CalDAV"; every other
        // cloud row shows only for the other choice.
        const bool calDAVRow = std::string_view(row.Section) == "CalDAV";
        FUi->cloudForm->setRowVisible(CloudField(row), calDAVRow == calDAV);
    }
    // An authorization code belongs to the Wunderlist-style cloud only.
    FUi->Button1->setEnabled(!calDAV);
    FUi->EdtAuthCode->setEnabled(!calDAV);
}

void TFrmKelvora::BtnTestCloudClick() {
    // The test uses the typed authorization code and cloud fields without saving them; the other
    // settings come from the last load.
    TSettings settings = FSettings;
    settings.AuthCode = FromQ(FUi->EdtAuthCode->text());
    const TCloudSettings cloud = CloudFromControls();
    TCloudTest test;
    {
        // The busy cursor is scoped to the test, so it is gone before the result box waits for the
        // user.
        const TBusyCursor busy;
        test = TestCloudConnection(settings, cloud);
    }
    ConsoleDialogs().MessageBox(std::string(CloudTestTitle), CloudTestText(test),
                                test.Ok ? diInformation : diError);
}

void TFrmKelvora::ControlsToSettings() {
    {
        // Text that is no number is the conversion's error; a number is held to the settings' port rule.
        const std::string port = FromQ(FUi->EdtPort->text());
        // A non-number throws in the conversion, before the port rule is checked; either error
        // stops the save before SaveSettings writes anything.
        FSettings.Port = StrToInt32OrThrow(port);
        if (const TCheckedValue checked = CheckSettingValue(*FindSettingRow("Port"), port);
            !checked.Error.empty())
            throw std::runtime_error(checked.Error);
    }
    FSettings.AuthCode = FromQ(FUi->EdtAuthCode->text());
    const std::optional<std::int32_t> logSize = StrToInt32(FromQ(FUi->SpinEditLogSize->cleanText()));
    // Blank or non-numeric spin text becomes 1 and is then clamped to the spin box's range: "abc"
    // with a minimum of 5 stores 5.
    FSettings.LogSize =
        std::clamp(logSize.value_or(1), FUi->SpinEditLogSize->minimum(), FUi->SpinEditLogSize->maximum());
    // If no radio button is checked, CleanerMode keeps its loaded value.
    if (FUi->RBCleanerOff->isChecked())
        FSettings.CleanerMode = cmOff;
    else if (FUi->RBCleanerTime->isChecked())
        FSettings.CleanerMode = cmTime;
    else if (FUi->RBCleanerCron->isChecked())
        FSettings.CleanerMode = cmCron;
    const QTime time = FUi->DTPCleanerTime->time();
    TDateTime picked;
    picked.Hour = time.hour();
    picked.Minute = time.minute();
    picked.Second = time.second();
    // Milliseconds are dropped; the time is stored in FormatLongTime's text form.
    FSettings.CleanerTime = FormatLongTime(picked);
    FSettings.CleanerCron = FromQ(FUi->EdtCleanerCron->text());
    FSettings.CleanerLists = CleanerListsOf(FromQ(FUi->MemoCleanerLists->toPlainText()));
    SaveSettings(FSettings);
    // The section is written only when it was edited, so an administrator's file stays as written.
    const TCloudSettings cloud = CloudFromControls();
    if (cloud != FCloud) {
        SaveCloudSettings(cloud);
        // FCloud follows the saved values, so later comparisons and CloudFromControls start from
        // them.
        FCloud = cloud;
    }
}

void TFrmKelvora::SetMessage(const std::string& Text) {
    // Stopping before starting gives each new message the full interval, even when an earlier one
    // is still showing.
    MessageTimer->stop();
    FUi->LblMessage->setText(ToQ(Text));
    MessageTimer->start();
}

void TFrmKelvora::MessageTimerTimer() {
    // The timer is stopped at its first timeout, so it fires once per message.
    MessageTimer->stop();
    FUi->LblMessage->clear();
}

void TFrmKelvora::ShowServiceState(const TServiceStateInfo& Info) {
    // The labels are rewritten only when the state changed, but events are processed on every
    // call.
    if (Info.Changed) {
        FUi->LblServiceInstalled->setText(Info.Installed ? QStringLiteral("Kelvora is installed")
                                                         : QStringLiteral("Kelvora is not installed"));
        SetTextColor(FUi->LblServiceInstalled, Info.Installed ? Green : Maroon);
        FUi->LblServiceRunning->setText(Info.Running ? QStringLiteral("Kelvora is running")
                                                     : QStringLiteral("Kelvora is not running"));
        SetTextColor(FUi->LblServiceRunning, Info.Running ? Green : Maroon);
    }
    // Painted at once, also in the middle of a long handler.
    QCoreApplication::processEvents();
}

void TFrmKelvora::BtnSaveClick() {
    // The file's hashes are compared, not the values, so a save that leaves the file's content
    // unchanged asks nothing. A restart is offered only when UpdateServiceState also returns true.
    const std::string before = FileMD5(SettingsFile());
    ControlsToSettings();
    const std::string after = FileMD5(SettingsFile());
    if (before == after)
        return;
    if (!UpdateServiceState(*this))
        return;
    if (!ConsoleDialogs().AskYesNo(std::string(RestartQuestion)))
        return;
    const TBusyCursor busy;
    DoRestartService(*this);
}

void TFrmKelvora::BtnCleanNowClick() {
    // The message is set and events processed before the sync, so the text is painted while the
    // call blocks. The controls are saved first, so the sync uses what is on screen.
    SetMessage(std::string(CleanNowSyncingText));
    const TBusyCursor busy;
    QCoreApplication::processEvents();
    ControlsToSettings();
    // An empty string means the sync succeeded.
    const std::string error = CleanNow(FSettings, FCloud, {});
    if (!error.empty())
        ConsoleDialogs().MessageBox(std::string(CloudErrorTitle), error, diError);
    else
        SetMessage(std::string(CleanNowDoneText));
}

void TFrmKelvora::Button1Click() {
    const TCloudSettings cloud = CloudFromControls();
    TAuthBrowser browser(cloud);
    browser.SetClientID(cloud.ClientID);
    browser.exec();
    // The authorization window was the active one, so the controls are reloaded before the result
    // goes into its field, as at any return to this window, unless that return has reloaded them
    // already. The code and the Cloud values that the request was made with go in whatever the
    // reload does; its error is reported afterwards.
    std::exception_ptr failure;
    if (FActivation.Take()) {
        try {
            SettingsToControls();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    CloudToControls(cloud);
    FUi->EdtAuthCode->setText(ToQ(browser.Code()));
    if (failure)
        std::rethrow_exception(failure);
}

void TFrmKelvora::BtnViewLogClick() {
    // With no log viewer attached, the button does nothing.
    if (FLogviewer == nullptr)
        return;
    // The viewer is placed 8 pixels to the right of this window's frame only on its first showing.
    // The "placed" property remembers this, so a position the user chooses later is kept.
    if (!FLogviewer->isVisible() && !FLogviewer->property("placed").toBool()) {
        FLogviewer->move(frameGeometry().right() + 8, frameGeometry().top());
        FLogviewer->setProperty("placed", true);
    }
    FLogviewer->show();
    FLogviewer->raise();
    FLogviewer->activateWindow();
}

void TFrmKelvora::CBAutoincludeLibClick() {
    if (FUi->CBAutoincludeLib->isChecked()) {
        // The include block reads the library only when it is there, and with a packaged service
        // "Install Service" may never have run to write it.
        InstallPhpLibrary();
        AddAutoinclude();
    } else
        RemoveAutoinclude();
}

void TFrmKelvora::OpenHelpPage(const std::string& Page) {
    if (QueryServiceState().State == SERVICE_RUNNING)
        OpenURL("127.0.0.1:" + std::to_string(FSettings.Port) + Page);
    else
        SetMessage(std::string(StartServiceForHelpText));
}

void TFrmKelvora::LblHelpClick() {
    OpenHelpPage("/Help");
}

void TFrmKelvora::LblCronHelpClick() {
    OpenHelpPage("/Cron");
}

void TFrmKelvora::LblWebsiteClick() {
    // OpenAddress itself shows the address when no browser opens, so its result is not checked
    // here.
    OpenAddress(DocumentURL("README.html"));
}

void TFrmKelvora::Label2Click() {
    OpenAddress(DocumentURL("docs/command-protocol.html"));
}

void TFrmKelvora::BtnInstallClick() {
    const TBusyCursor busy;
    // FProgramFile is the executable path taken when the window was constructed.
    DoInstallService(*this, FProgramFile);
}

void TFrmKelvora::BtnStartClick() {
    const TBusyCursor busy;
    DoStartService(*this);
}

void TFrmKelvora::BtnStopClick() {
    const TBusyCursor busy;
    DoStopService(*this);
}

void TFrmKelvora::BtnUninstallClick() {
    const TBusyCursor busy;
    DoUninstallService(*this);
}

void TFrmKelvora::BtnTestPortClick() {
    // The port text as typed is tested, not the saved port.
    const TDiagnosticResult result = DoTestTypedPort(*this, FromQ(FUi->EdtPort->text()));
    ConsoleDialogs().MessageBox(std::string(PortCheckTitle), result.Text,
                                result.Failed ? diError : diInformation);
}

void TFrmKelvora::BtnTestSSLClick() {
    const TDiagnosticResult result = DoTestSSL();
    ConsoleDialogs().MessageBox(std::string(SSLTestTitle), result.Text,
                                result.Failed ? diError : diInformation);
}

} // namespace kelvora
