#pragma once

#include "shell/Settings.h"

#include <QDialog>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

class QShowEvent;
class QWebEngineCertificateError;
class QWebEngineProfile;
class QWebEngineView;

namespace kelvora {

// The characters of the state: the digits stand twice after each alphabet, so each digit is drawn
// four times as often as each letter.
inline constexpr std::string_view AuthStateAlphabet = "abcdefghijklmnopqrstuvwxyz"
                                                      "01234567890123456789"
                                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                      "01234567890123456789";
static_assert(AuthStateAlphabet.size() == 92);
inline constexpr std::size_t AuthStateLength = 12;

// A state of 12 characters drawn uniformly from the positions of the alphabet.
template <class TGenerator> std::string MakeAuthState(TGenerator& Generator) {
    std::uniform_int_distribution<std::size_t> position(0, AuthStateAlphabet.size() - 1);
    std::string state;
    for (std::size_t i = 0; i < AuthStateLength; ++i)
        state += AuthStateAlphabet[position(Generator)];
    return state;
}

// Every byte but the unreserved characters (letters, digits, "-", ".", "_", "~") as "%XX".
std::string PercentEncode(std::string_view Text);

// The address of the authorization page for a client and a state.
std::string AuthorizeURL(const TCloudSettings& Cloud, std::string_view ClientID, std::string_view State);

// The result that a document address carries for a state: nothing unless the state occurs in it;
// else the value after the first "code=", or failing that after the first "error=", up to the next
// "&", taken as it stands. Nothing when neither is there.
std::optional<std::string> AuthResultOf(std::string_view Address, std::string_view State);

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

    TCloudSettings FCloud;
    std::string FState;
    std::string FCode;
    std::string FClientID;
    // The browser's own private profile, so no certificate decision, cookie or cache outlives the
    // window. Declared before the browser, which must go first.
    std::unique_ptr<QWebEngineProfile> FProfile;
    std::unique_ptr<QWebEngineView> FBrowser;
};

} // namespace kelvora
