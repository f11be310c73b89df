#include "console/FrmKelvora.h"

#include "console/AdminState.h"
#include "console/AuthBrowser.h"
#include "console/ConsoleDialogs.h"
#include "console/ConsoleImages.h"
#include "console/LogViewer.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "schedule/Cleaner.h"
#include "service/Services.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"
#include "symcon/SymconInstaller.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QFile>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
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

const std::string& ServiceName() {
    static const std::string name(KelvoraServiceName);
    return name;
}

// The busy cursor for the lifetime of the object; the cursor that was shown before comes back.
class TBusyCursor {
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

QString ToQ(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string FromQ(const QString& Text) {
    return Text.toStdString();
}

void SetFontStyle(QWidget* Widget, int PointSize, bool Bold) {
    QFont font = Widget->font();
    font.setPointSize(PointSize);
    font.setBold(Bold);
    Widget->setFont(font);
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

template <class T> T* Named(T* Widget, const char* Name) {
    Widget->setObjectName(QString::fromLatin1(Name));
    return Widget;
}

QLineEdit* MakeEdit(QWidget* Parent, const char* Name) {
    auto* edit = Named(new QLineEdit(Parent), Name);
    MarkEditable(edit);
    return edit;
}

// A document as the browser opens it: the HTML page rendered from it at build time, in
// share/doc/kelvora beside the program's bin folder (also in the build tree).
std::string DocumentURL(const std::string& Page) {
    const std::string bin = ExtractFilePath(ExecutablePath());
    const std::string file = ExtractFilePath(bin.substr(0, bin.size() - 1)) + "share/doc/kelvora/" + Page;
    return QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded).toStdString();
}

} // namespace

TLinkLabel::TLinkLabel(const QString& Text, QWidget* Parent) : QLabel(Text, Parent) {
    QFont linkFont = font();
    linkFont.setUnderline(true);
    setFont(linkFont);
    SetTextColor(this, QColor(0, 0, 255));
    setCursor(Qt::PointingHandCursor);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* Event) {
    QLabel::mouseReleaseEvent(Event);
    if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()))
        emit clicked();
}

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

std::string CleanerListsOf(std::string_view MemoText) {
    std::string out;
    for (const char c : MemoText) {
        if (c != '\r' && c != '\n' && c != ' ')
            out += c;
    }
    return out;
}

TFrmKelvora::TFrmKelvora(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FProgramFile(ExecutablePath()), FActivation(*this, [this] { RunHandler([this] { FormActivate(); }); }) {
    BuildControls();
    RunHandler([this] { FormCreate(); });
}

template <class TSender, class TSignal>
void TFrmKelvora::Bind(TSender* Sender, TSignal Signal, void (TFrmKelvora::*Handler)()) {
    connect(Sender, Signal, this, [this, Handler] { RunHandler([this, Handler] { (this->*Handler)(); }); });
}

void TFrmKelvora::BuildControls() {
    setObjectName(QStringLiteral("FrmKelvora"));
    setWindowIcon(QIcon(KelvoraLogo(QSize(32, 32))));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(472, 400);

    ImgAdmin = Named(new QLabel(this), "ImgAdmin");
    ImgAdmin->setFixedSize(16, 18);
    ImgAdmin->setPixmap(WarningSign(QSize(16, 18)));
    LblAdmin =
        Named(new QLabel(QStringLiteral("You'll need admin privileges to use this piece of software!"), this),
              "LblAdmin");
    SetFontStyle(LblAdmin, 9, true);
    SetTextColor(LblAdmin, QColor(255, 0, 0));
    Image1 = Named(new QLabel(this), "Image1");
    Image1->setFixedSize(66, 66);
    Image1->setPixmap(KelvoraLogo(QSize(66, 66)));
    Label1 = Named(new QLabel(QStringLiteral("API v3 Beta"), this), "Label1");
    SetFontStyle(Label1, 7, false);
    LblWebsite = Named(new TLinkLabel(QStringLiteral("Kelvora README"), this), "LblWebsite");
    Label2 = Named(new TLinkLabel(QStringLiteral("Command protocol help"), this), "Label2");
    LblServiceInstalled = Named(new QLabel(this), "LblServiceInstalled");
    SetFontStyle(LblServiceInstalled, 10, true);
    LblServiceRunning = Named(new QLabel(this), "LblServiceRunning");
    SetFontStyle(LblServiceRunning, 10, true);
    BtnInstall = Named(new QPushButton(QStringLiteral("Install Service"), this), "BtnInstall");
    BtnStart = Named(new QPushButton(QStringLiteral("Start Service"), this), "BtnStart");
    BtnStop = Named(new QPushButton(QStringLiteral("Stop Service"), this), "BtnStop");
    BtnUninstall = Named(new QPushButton(QStringLiteral("Uninstall Service"), this), "BtnUninstall");

    PageControl = Named(new QTabWidget(this), "PageControl");

    TabGeneral = Named(new QWidget(PageControl), "TabGeneral");
    EdtAuthCode = MakeEdit(TabGeneral, "EdtAuthCode");
    EdtAuthCode->setEchoMode(QLineEdit::Password);
    Button1 = Named(new QPushButton(QStringLiteral("Get it now"), TabGeneral), "Button1");
    EdtPort = MakeEdit(TabGeneral, "EdtPort");
    BtnTestPort = Named(new QPushButton(QStringLiteral("Test Port"), TabGeneral), "BtnTestPort");
    BtnTestSSL = Named(new QPushButton(QStringLiteral("Test SSL"), TabGeneral), "BtnTestSSL");
    Label7 = Named(new QLabel(QStringLiteral("Logfile size:"), TabGeneral), "Label7");
    SpinEditLogSize = Named(new QSpinBox(TabGeneral), "SpinEditLogSize");
    SpinEditLogSize->setRange(1, 30);
    SpinEditLogSize->setValue(10);
    MarkEditable(SpinEditLogSize);
    Label8 = Named(new QLabel(QStringLiteral("days"), TabGeneral), "Label8");
    BtnViewLog = Named(new QPushButton(QStringLiteral("Show logfile"), TabGeneral), "BtnViewLog");
    {
        auto* grid = new QGridLayout(TabGeneral);
        auto* authLabel =
            Named(new QLabel(QStringLiteral("Authentification Code:"), TabGeneral), "LblAuthCode");
        auto* portLabel = Named(new QLabel(QStringLiteral("HTTP Port:"), TabGeneral), "LblPort");
        authLabel->setBuddy(EdtAuthCode);
        portLabel->setBuddy(EdtPort);
        grid->addWidget(authLabel, 0, 0);
        grid->addWidget(EdtAuthCode, 0, 1, 1, 2);
        grid->addWidget(Button1, 0, 3);
        grid->addWidget(portLabel, 1, 0);
        grid->addWidget(EdtPort, 1, 1);
        grid->addWidget(BtnTestPort, 1, 2);
        grid->addWidget(BtnTestSSL, 1, 3);
        auto* logSize = new QHBoxLayout;
        logSize->addWidget(SpinEditLogSize);
        logSize->addWidget(Label8);
        logSize->addStretch();
        grid->addWidget(Label7, 2, 0);
        grid->addLayout(logSize, 2, 1, 1, 2);
        grid->addWidget(BtnViewLog, 2, 3);
        grid->setRowStretch(3, 1);
    }
    PageControl->addTab(TabGeneral, QStringLiteral("General Settings"));

    TabSheet1 = Named(new QWidget(PageControl), "TabSheet1");
    Label3 = Named(new QLabel(QStringLiteral("Delete completed Jobs:"), TabSheet1), "Label3");
    SetFontStyle(Label3, 8, true);
    RBCleanerOff = Named(new QRadioButton(QStringLiteral("OFF"), TabSheet1), "RBCleanerOff");
    RBCleanerOff->setChecked(true);
    RBCleanerTime =
        Named(new QRadioButton(QStringLiteral("every day at a specific time:"), TabSheet1), "RBCleanerTime");
    DTPCleanerTime = Named(new QTimeEdit(QTime(0, 0), TabSheet1), "DTPCleanerTime");
    DTPCleanerTime->setDisplayFormat(QStringLiteral("HH:mm"));
    MarkEditable(DTPCleanerTime);
    RBCleanerCron = Named(new QRadioButton(QStringLiteral("use cron syntax:"), TabSheet1), "RBCleanerCron");
    LblCronHelp = Named(new TLinkLabel(QStringLiteral("what's this?"), TabSheet1), "LblCronHelp");
    EdtCleanerCron = MakeEdit(TabSheet1, "EdtCleanerCron");
    Label5 = Named(new QLabel(QStringLiteral("List IDs to sweep:"), TabSheet1), "Label5");
    SetFontStyle(Label5, 8, true);
    Label6 = Named(new QLabel(QStringLiteral("comma separated (empty = all lists)"), TabSheet1), "Label6");
    MemoCleanerLists = Named(new QPlainTextEdit(TabSheet1), "MemoCleanerLists");
    MarkEditable(MemoCleanerLists);
    BtnCleanNow = Named(new QPushButton(QStringLiteral("Clean now"), TabSheet1), "BtnCleanNow");
    {
        auto* columns = new QHBoxLayout(TabSheet1);
        auto* mode = new QVBoxLayout;
        mode->addWidget(Label3);
        mode->addWidget(RBCleanerOff);
        mode->addWidget(RBCleanerTime);
        auto* time = new QHBoxLayout;
        time->addSpacing(18);
        time->addWidget(DTPCleanerTime);
        time->addStretch();
        mode->addLayout(time);
        auto* cron = new QHBoxLayout;
        cron->addWidget(RBCleanerCron);
        cron->addWidget(LblCronHelp);
        cron->addStretch();
        mode->addLayout(cron);
        auto* cronEdit = new QHBoxLayout;
        cronEdit->addSpacing(18);
        cronEdit->addWidget(EdtCleanerCron);
        mode->addLayout(cronEdit);
        mode->addStretch();
        auto* lists = new QVBoxLayout;
        lists->addWidget(Label5);
        lists->addWidget(Label6);
        lists->addWidget(MemoCleanerLists, 1);
        lists->addWidget(BtnCleanNow, 0, Qt::AlignRight);
        columns->addLayout(mode, 1);
        columns->addLayout(lists, 1);
    }
    PageControl->addTab(TabSheet1, QStringLiteral("Purgelot"));

    TabIPS = Named(new QWidget(PageControl), "TabIPS");
    CBAutoincludeLib =
        Named(new QCheckBox(QStringLiteral(" Autoinclude PHP library in your scripts "), TabIPS),
              "CBAutoincludeLib");
    {
        auto* column = new QVBoxLayout(TabIPS);
        column->addWidget(CBAutoincludeLib);
        column->addStretch();
    }
    PageControl->addTab(TabIPS, QStringLiteral("IPS Settings"));

    TabCloud = Named(new QWidget(PageControl), "TabCloud");
    EdtClientID = MakeEdit(TabCloud, "EdtClientID");
    EdtClientSecret = MakeEdit(TabCloud, "EdtClientSecret");
    EdtClientSecret->setEchoMode(QLineEdit::Password);
    EdtAPIHost = MakeEdit(TabCloud, "EdtAPIHost");
    EdtAuthHost = MakeEdit(TabCloud, "EdtAuthHost");
    EdtAuthorizeHost = MakeEdit(TabCloud, "EdtAuthorizeHost");
    EdtRedirectURI = MakeEdit(TabCloud, "EdtRedirectURI");
    EdtCAFile = MakeEdit(TabCloud, "EdtCAFile");
    {
        auto* form = new QFormLayout(TabCloud);
        form->setVerticalSpacing(3);
        form->addRow(QStringLiteral("Client ID:"), EdtClientID);
        form->addRow(QStringLiteral("Client secret:"), EdtClientSecret);
        form->addRow(QStringLiteral("API host:"), EdtAPIHost);
        form->addRow(QStringLiteral("Token host:"), EdtAuthHost);
        form->addRow(QStringLiteral("Authorization host:"), EdtAuthorizeHost);
        form->addRow(QStringLiteral("Redirect URI:"), EdtRedirectURI);
        form->addRow(QStringLiteral("CA file:"), EdtCAFile);
    }
    PageControl->addTab(TabCloud, QStringLiteral("Cloud Settings"));

    Panel2 = Named(new QFrame(this), "Panel2");
    LblHelp = Named(new TLinkLabel(QStringLiteral("Show Help"), Panel2), "LblHelp");
    Label4 =
        Named(new QLabel(QStringLiteral("* Service needs to be restarted to apply new settings"), Panel2),
              "Label4");
    SetFontStyle(Label4, 7, false);
    BtnSave = Named(new QPushButton(QStringLiteral("  Save*"), Panel2), "BtnSave");
    {
        auto* row = new QHBoxLayout(Panel2);
        row->setContentsMargins(4, 0, 0, 0);
        row->addWidget(LblHelp);
        row->addStretch();
        row->addWidget(Label4);
        row->addWidget(BtnSave);
    }
    Panel3 = Named(new QFrame(this), "Panel3");
    Panel3->setFrameShape(QFrame::Panel);
    Panel3->setFrameShadow(QFrame::Sunken);
    LblMessage = Named(new QLabel(Panel3), "LblMessage");
    SetFontStyle(LblMessage, 9, true);
    SetTextColor(LblMessage, Maroon);
    {
        auto* row = new QHBoxLayout(Panel3);
        row->setContentsMargins(4, 2, 4, 2);
        row->addWidget(LblMessage);
    }
    MessageTimer = Named(new QTimer(this), "MessageTimer");
    MessageTimer->setInterval(MessageTimerIntervalMs);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(6, 4, 6, 4);
    root->setSpacing(4);
    auto* admin = new QHBoxLayout;
    admin->addWidget(ImgAdmin);
    admin->addWidget(LblAdmin, 1);
    root->addLayout(admin);
    auto* strip = new QHBoxLayout;
    auto* logo = new QVBoxLayout;
    logo->addWidget(Image1);
    logo->addWidget(Label1, 0, Qt::AlignHCenter);
    logo->addStretch();
    strip->addLayout(logo);
    auto* info = new QVBoxLayout;
    info->addWidget(LblWebsite);
    info->addWidget(Label2);
    info->addStretch();
    info->addWidget(LblServiceInstalled);
    info->addWidget(LblServiceRunning);
    strip->addLayout(info, 1);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    for (QPushButton* button : {BtnInstall, BtnStart, BtnStop, BtnUninstall}) {
        button->setMinimumWidth(110);
        buttons->addWidget(button);
    }
    strip->addLayout(buttons);
    root->addLayout(strip);
    root->addWidget(PageControl, 1);
    root->addWidget(Panel2);
    root->addWidget(Panel3);

    Bind(BtnSave, &QPushButton::clicked, &TFrmKelvora::BtnSaveClick);
    Bind(BtnCleanNow, &QPushButton::clicked, &TFrmKelvora::BtnCleanNowClick);
    Bind(Button1, &QPushButton::clicked, &TFrmKelvora::Button1Click);
    Bind(BtnViewLog, &QPushButton::clicked, &TFrmKelvora::BtnViewLogClick);
    Bind(CBAutoincludeLib, &QCheckBox::clicked, &TFrmKelvora::CBAutoincludeLibClick);
    Bind(LblHelp, &TLinkLabel::clicked, &TFrmKelvora::LblHelpClick);
    Bind(LblCronHelp, &TLinkLabel::clicked, &TFrmKelvora::LblCronHelpClick);
    Bind(LblWebsite, &TLinkLabel::clicked, &TFrmKelvora::LblWebsiteClick);
    Bind(Label2, &TLinkLabel::clicked, &TFrmKelvora::Label2Click);
    Bind(MessageTimer, &QTimer::timeout, &TFrmKelvora::MessageTimerTimer);
    Bind(BtnInstall, &QPushButton::clicked, &TFrmKelvora::BtnInstallClick);
    Bind(BtnStart, &QPushButton::clicked, &TFrmKelvora::BtnStartClick);
    Bind(BtnStop, &QPushButton::clicked, &TFrmKelvora::BtnStopClick);
    Bind(BtnUninstall, &QPushButton::clicked, &TFrmKelvora::BtnUninstallClick);
    Bind(BtnTestPort, &QPushButton::clicked, &TFrmKelvora::BtnTestPortClick);
    Bind(BtnTestSSL, &QPushButton::clicked, &TFrmKelvora::BtnTestSSLClick);
}

void TFrmKelvora::FormCreate() {
    setWindowTitle(ToQ("Kelvora v" + GetFileVersionText(ExecutablePath())));
    LblMessage->clear();
    const bool enabled = GetAdminState() == asEnabled;
    ImgAdmin->setVisible(!enabled);
    LblAdmin->setVisible(!enabled);
    PageControl->setCurrentIndex(0);
}

bool TFrmKelvora::event(QEvent* Event) {
    const bool handled = QWidget::event(Event);
    FActivation.Event(*Event);
    return handled;
}

void TFrmKelvora::closeEvent(QCloseEvent* Event) {
    QWidget::closeEvent(Event);
    emit Closed();
}

void TFrmKelvora::FormActivate() {
    SettingsToControls();
}

void TFrmKelvora::SettingsToControls() {
    UpdateServiceState(*this);
    LoadSettings(FSettings);
    EdtPort->setText(QString::number(FSettings.Port));
    EdtAuthCode->setText(ToQ(FSettings.AuthCode));
    SpinEditLogSize->setValue(FSettings.LogSize);
    switch (FSettings.CleanerMode) {
    case cmOff:
        RBCleanerOff->setChecked(true);
        break;
    case cmTime:
        RBCleanerTime->setChecked(true);
        break;
    case cmCron:
        RBCleanerCron->setChecked(true);
        break;
    }
    const TTimeOfDay time = StrToTime(FSettings.CleanerTime);
    DTPCleanerTime->setTime(QTime(time.Hour, time.Minute, time.Second, time.Millisecond));
    EdtCleanerCron->setText(ToQ(FSettings.CleanerCron));
    MemoCleanerLists->setPlainText(ToQ(FSettings.CleanerLists));
    FCloud = LoadCloudSettings();
    CloudToControls(FCloud);
    CBAutoincludeLib->setChecked(IsAutoincludePresent());
    PageControl->setTabVisible(PageControl->indexOf(TabIPS), IsIpsInstalled());
}

TCloudSettings TFrmKelvora::CloudFromControls() const {
    TCloudSettings cloud;
    cloud.ClientID = FromQ(EdtClientID->text());
    cloud.ClientSecret = FromQ(EdtClientSecret->text());
    cloud.APIHost = FromQ(EdtAPIHost->text());
    cloud.AuthHost = FromQ(EdtAuthHost->text());
    cloud.AuthorizeHost = FromQ(EdtAuthorizeHost->text());
    cloud.RedirectURI = FromQ(EdtRedirectURI->text());
    cloud.CAFile = FromQ(EdtCAFile->text());
    return cloud;
}

void TFrmKelvora::CloudToControls(const TCloudSettings& Cloud) {
    EdtClientID->setText(ToQ(Cloud.ClientID));
    EdtClientSecret->setText(ToQ(Cloud.ClientSecret));
    EdtAPIHost->setText(ToQ(Cloud.APIHost));
    EdtAuthHost->setText(ToQ(Cloud.AuthHost));
    EdtAuthorizeHost->setText(ToQ(Cloud.AuthorizeHost));
    EdtRedirectURI->setText(ToQ(Cloud.RedirectURI));
    EdtCAFile->setText(ToQ(Cloud.CAFile));
}

void TFrmKelvora::ControlsToSettings() {
    FSettings.Port = StrToInt32OrThrow(FromQ(EdtPort->text()));
    FSettings.AuthCode = FromQ(EdtAuthCode->text());
    const std::optional<std::int32_t> logSize = StrToInt32(FromQ(SpinEditLogSize->cleanText()));
    FSettings.LogSize =
        std::clamp(logSize.value_or(1), SpinEditLogSize->minimum(), SpinEditLogSize->maximum());
    if (RBCleanerOff->isChecked())
        FSettings.CleanerMode = cmOff;
    else if (RBCleanerTime->isChecked())
        FSettings.CleanerMode = cmTime;
    else if (RBCleanerCron->isChecked())
        FSettings.CleanerMode = cmCron;
    const QTime time = DTPCleanerTime->time();
    TDateTime picked;
    picked.Hour = time.hour();
    picked.Minute = time.minute();
    picked.Second = time.second();
    FSettings.CleanerTime = FormatLongTime(picked);
    FSettings.CleanerCron = FromQ(EdtCleanerCron->text());
    FSettings.CleanerLists = CleanerListsOf(FromQ(MemoCleanerLists->toPlainText()));
    SaveSettings(FSettings);
    // The section is written only when it was edited, so an administrator's file stays as written.
    const TCloudSettings cloud = CloudFromControls();
    if (cloud.ClientID != FCloud.ClientID || cloud.ClientSecret != FCloud.ClientSecret ||
        cloud.APIHost != FCloud.APIHost || cloud.AuthHost != FCloud.AuthHost ||
        cloud.AuthorizeHost != FCloud.AuthorizeHost || cloud.RedirectURI != FCloud.RedirectURI ||
        cloud.CAFile != FCloud.CAFile) {
        SaveCloudSettings(cloud);
        FCloud = cloud;
    }
}

void TFrmKelvora::SetMessage(const std::string& Text) {
    MessageTimer->stop();
    LblMessage->setText(ToQ(Text));
    MessageTimer->start();
}

void TFrmKelvora::MessageTimerTimer() {
    MessageTimer->stop();
    LblMessage->clear();
}

void TFrmKelvora::ShowServiceState(const TServiceStateInfo& Info) {
    if (Info.Changed) {
        LblServiceInstalled->setText(ToQ(Info.InstalledText));
        SetTextColor(LblServiceInstalled, Info.InstalledGreen ? Green : Maroon);
        LblServiceRunning->setText(ToQ(Info.RunningText));
        SetTextColor(LblServiceRunning, Info.RunningGreen ? Green : Maroon);
    }
    // Painted at once, also in the middle of a long handler.
    QCoreApplication::processEvents();
}

void TFrmKelvora::BtnSaveClick() {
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
    if (StopServiceByName("", ServiceName(), KelvoraStopTimeoutMs)) {
        UpdateServiceState(*this);
        StartServiceByName("", ServiceName());
    }
    UpdateServiceState(*this);
}

void TFrmKelvora::BtnCleanNowClick() {
    SetMessage(std::string(CleanNowSyncingText));
    const TBusyCursor busy;
    QCoreApplication::processEvents();
    ControlsToSettings();
    const std::string error = CleanNow(FSettings, FCloud, {});
    if (!error.empty())
        ConsoleDialogs().MessageBox(std::string(WunderlistErrorTitle), error, diError);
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
    EdtAuthCode->setText(ToQ(browser.Code()));
    if (failure)
        std::rethrow_exception(failure);
}

void TFrmKelvora::BtnViewLogClick() {
    if (FLogviewer == nullptr)
        return;
    if (!FLogviewer->isVisible() && !FLogviewer->property("placed").toBool()) {
        FLogviewer->move(frameGeometry().right() + 8, frameGeometry().top());
        FLogviewer->setProperty("placed", true);
    }
    FLogviewer->show();
    FLogviewer->raise();
    FLogviewer->activateWindow();
}

void TFrmKelvora::CBAutoincludeLibClick() {
    if (CBAutoincludeLib->isChecked())
        AddAutoinclude();
    else
        RemoveAutoinclude();
}

void TFrmKelvora::OpenHelpPage(const std::string& Page) {
    if (GetServiceStateByName("", ServiceName()) == SERVICE_RUNNING)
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
    OpenAddress(DocumentURL("README.html"));
}

void TFrmKelvora::Label2Click() {
    OpenAddress(DocumentURL("docs/command-protocol.html"));
}

void TFrmKelvora::BtnInstallClick() {
    const TBusyCursor busy;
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
    const TDiagnosticResult result = DoTestTypedPort(*this, FromQ(EdtPort->text()));
    ConsoleDialogs().MessageBox(std::string(PortCheckTitle), result.Text,
                                result.Failed ? diError : diInformation);
}

void TFrmKelvora::BtnTestSSLClick() {
    const TDiagnosticResult result = DoTestSSL();
    ConsoleDialogs().MessageBox(std::string(SSLTestTitle), result.Text,
                                result.Failed ? diError : diInformation);
}

} // namespace kelvora
