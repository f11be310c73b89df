#pragma once

#include "console/Activation.h"
#include "control/ServiceActions.h"
#include "shell/Settings.h"

#include <QWidget>
#include <memory>
#include <string>

class QLineEdit;
class QTimer;

namespace kelvora {

namespace Ui {
class FrmKelvora;
}

class TFrmLogviewer;

// The MD5 digest of a file's bytes as 32 upper-case hexadecimal digits, read in blocks of 4096 bytes.
// Throws std::runtime_error naming the file when it cannot be read.
std::string FileMD5(const std::string& FileName);

// The console's main window: service control, the settings of the service and of the cloud
// connection, the clean-up at once, diagnostics and the links to the help pages. It reloads the
// settings into its controls whenever it is activated after another window of the console was.
class TFrmKelvora : public QWidget, public TServiceControlView {
    Q_OBJECT

public:
    explicit TFrmKelvora(QWidget* Parent = nullptr);
    ~TFrmKelvora() override;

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
    void CBBackendChange();
    void BtnTestCloudClick();

signals:
    // The window was closed: the console ends.
    void Closed();

protected:
    bool event(QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void BuildControls();
    void OpenHelpPage(const std::string& Page);
    // The field of a "Cloud" or "CalDAV" setting: the line edit named "Edt" and the row's name.
    QLineEdit* CloudField(const TSettingRow& Row) const;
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

    // The controls, from FrmKelvora.ui.
    std::unique_ptr<Ui::FrmKelvora> FUi;
    // The timer keeps its component's established name, as the controls do, hence NOLINT.
    QTimer* MessageTimer; // NOLINT(readability-identifier-naming)
};

} // namespace kelvora
