#pragma once

#include "console/Activation.h"
#include "service/ServiceControl.h"
#include "shell/Settings.h"

#include <QLabel>
#include <QWidget>
#include <string>

class QCheckBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTimeEdit;
class QTimer;

namespace kelvora {

class TFrmLogviewer;

// A label that looks and acts like a web link: blue, underlined, hand cursor, a click signal.
class TLinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit TLinkLabel(const QString& Text, QWidget* Parent = nullptr);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* Event) override;
};

// The MD5 digest of a file's bytes as 32 upper-case hexadecimal digits, read in blocks of 4096 bytes.
// Throws std::runtime_error naming the file when it cannot be read.
std::string FileMD5(const std::string& FileName);

// The list identifiers as they are saved: the memo's line breaks removed, then every blank.
std::string CleanerListsOf(std::string_view MemoText);

// The console's main window: service control, the settings of the service and of the cloud
// connection, the clean-up at once, diagnostics and the links to the help pages. It reloads the
// settings into its controls whenever it is activated after another window of the console was.
class TFrmKelvora : public QWidget, public TServiceControlView {
    Q_OBJECT

public:
    explicit TFrmKelvora(QWidget* Parent = nullptr);

    // The log viewer that "Show logfile" shows; the console creates it right after this window.
    void SetLogviewer(TFrmLogviewer* Logviewer) { FLogviewer = Logviewer; }

    // The program that "Install Service" registers: the running one unless set otherwise.
    void SetProgramFile(std::string ProgramFile) { FProgramFile = std::move(ProgramFile); }

    void SetMessage(const std::string& Text) override;
    void ShowServiceState(const TServiceStateInfo& Info) override;

    void FormCreate();
    void FormActivate();
    void SettingsToControls();
    void ControlsToSettings();

    void BtnSaveClick();
    void BtnCleanNowClick();
    void Button1Click();
    void BtnViewLogClick();
    void CBAutoincludeLibClick();
    void LblHelpClick();
    void LblCronHelpClick();
    void LblWebsiteClick();
    void Label2Click();
    void MessageTimerTimer();
    void BtnInstallClick();
    void BtnStartClick();
    void BtnStopClick();
    void BtnUninstallClick();
    void BtnTestPortClick();
    void BtnTestSSLClick();

signals:
    // The window was closed: the console ends.
    void Closed();

protected:
    bool event(QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void BuildControls();
    void OpenHelpPage(const std::string& Page);
    TCloudSettings CloudFromControls() const;
    void CloudToControls(const TCloudSettings& Cloud);
    // Connects a signal to a handler that runs under the standard error report.
    template <class TSender, class TSignal>
    void Bind(TSender* Sender, TSignal Signal, void (TFrmKelvora::*Handler)());

    TSettings FSettings;
    // The "Cloud" section as last loaded or saved, so an unchanged section is not rewritten.
    TCloudSettings FCloud;
    TFrmLogviewer* FLogviewer = nullptr;
    std::string FProgramFile;
    TActivation FActivation;

    QLabel* ImgAdmin;
    QLabel* LblAdmin;
    QLabel* Image1;
    QLabel* Label1;
    TLinkLabel* LblWebsite;
    TLinkLabel* Label2;
    QLabel* LblServiceInstalled;
    QLabel* LblServiceRunning;
    QPushButton* BtnInstall;
    QPushButton* BtnStart;
    QPushButton* BtnStop;
    QPushButton* BtnUninstall;
    QTabWidget* PageControl;
    QWidget* TabGeneral;
    QLineEdit* EdtAuthCode;
    QPushButton* Button1;
    QLineEdit* EdtPort;
    QPushButton* BtnTestPort;
    QPushButton* BtnTestSSL;
    QLabel* Label7;
    QSpinBox* SpinEditLogSize;
    QLabel* Label8;
    QPushButton* BtnViewLog;
    QWidget* TabSheet1;
    QLabel* Label3;
    QRadioButton* RBCleanerOff;
    QRadioButton* RBCleanerTime;
    QTimeEdit* DTPCleanerTime;
    QRadioButton* RBCleanerCron;
    TLinkLabel* LblCronHelp;
    QLineEdit* EdtCleanerCron;
    QLabel* Label5;
    QLabel* Label6;
    QPlainTextEdit* MemoCleanerLists;
    QPushButton* BtnCleanNow;
    QWidget* TabIPS;
    QCheckBox* CBAutoincludeLib;
    QWidget* TabCloud;
    QLineEdit* EdtClientID;
    QLineEdit* EdtClientSecret;
    QLineEdit* EdtAPIHost;
    QLineEdit* EdtAuthHost;
    QLineEdit* EdtAuthorizeHost;
    QLineEdit* EdtRedirectURI;
    QLineEdit* EdtCAFile;
    QFrame* Panel2;
    TLinkLabel* LblHelp;
    QLabel* Label4;
    QPushButton* BtnSave;
    QFrame* Panel3;
    QLabel* LblMessage;
    QTimer* MessageTimer;
};

} // namespace kelvora
