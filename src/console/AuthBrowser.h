#pragma once

#include "shell/Settings.h"

#include <QDialog>
#include <memory>
#include <string>
#include <string_view>

class QShowEvent;
class QWebEngineCertificateError;
class QWebEngineProfile;
class QWebEngineView;

namespace kelvora {

namespace Ui {
class AuthBrowser;
}

// The authorization window: shows the cloud's authorization page and closes itself once the browser
// arrives at an address that carries its state and a code or an error. Shown modally, then `Code`
// tells the code, the error value or, when the user closed it, nothing. The browser trusts what the
// cloud client trusts: the system's roots and, when CAFile is set, a chain that verifies against it.
class TAuthBrowser : public QDialog {
    Q_OBJECT

public:
    explicit TAuthBrowser(TCloudSettings Cloud, QWidget* Parent = nullptr);
    ~TAuthBrowser() override;

    void SetClientID(std::string ClientID) { FClientID = std::move(ClientID); }
    const std::string& Code() const { return FCode; }
    const std::string& State() const { return FState; }

    void FormShow();
    void BrowserNavigateComplete2();

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void BrowserCertificateError(const QWebEngineCertificateError& Error);

    // The controls, from AuthBrowser.ui.
    std::unique_ptr<Ui::AuthBrowser> FUi;
    TCloudSettings FCloud;
    std::string FState;
    std::string FCode;
    std::string FClientID;
    // The browser's own private profile, so no certificate decision, cookie or cache outlives the
    // window. Declared before the browser, which must go first: the form's browser is owned here
    // rather than by the window, which would free it only after this profile.
    std::unique_ptr<QWebEngineProfile> FProfile;
    std::unique_ptr<QWebEngineView> FBrowser;
};

} // namespace kelvora
