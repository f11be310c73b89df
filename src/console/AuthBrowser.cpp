#include "console/AuthBrowser.h"

#include "console/CertificateTrust.h"

#include <QByteArray>
#include <QList>
#include <QShowEvent>
#include <QSslCertificate>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <vector>

namespace kelvora {

namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The text after the first `Key`, up to the next "&".
std::optional<std::string> ValueAfter(std::string_view Address, std::string_view Key) {
    const std::size_t at = Address.find(Key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = Address.substr(at + Key.size());
    return std::string(rest.substr(0, rest.find('&')));
}

} // namespace

std::string PercentEncode(std::string_view Text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        }
    }
    return out;
}

std::string AuthorizeURL(const TCloudSettings& Cloud, std::string_view ClientID, std::string_view State) {
    return "https://" + Cloud.AuthorizeHost + "/oauth/authorize?client_id=" + std::string(ClientID) +
           "&redirect_uri=" + PercentEncode(Cloud.RedirectURI) + "&state=" + std::string(State);
}

std::optional<std::string> AuthResultOf(std::string_view Address, std::string_view State) {
    if (State.empty() || Address.find(State) == std::string_view::npos)
        return std::nullopt;
    if (std::optional<std::string> code = ValueAfter(Address, "code="))
        return code;
    return ValueAfter(Address, "error=");
}

TAuthBrowser::TAuthBrowser(TCloudSettings Cloud, QWidget* Parent)
    : QDialog(Parent), FCloud(std::move(Cloud)), FProfile(std::make_unique<QWebEngineProfile>()),
      FBrowser(std::make_unique<QWebEngineView>()) {
    setObjectName(QStringLiteral("AuthBrowser"));
    setWindowTitle(QStringLiteral("Just some browserwindow"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(572, 537);
    FBrowser->setObjectName(QStringLiteral("Browser"));
    FBrowser->setPage(new QWebEnginePage(FProfile.get(), FBrowser.get()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FBrowser.get());
    connect(FBrowser->page(), &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& Error) { BrowserCertificateError(Error); });
    // A navigation is complete for this window once the document's address is known (committed) and
    // again when its loading ends, also in failure: a redirect to an address that serves nothing
    // still carries the code.
    connect(FBrowser.get(), &QWebEngineView::urlChanged, this, [this] { BrowserNavigateComplete2(); });
    connect(FBrowser.get(), &QWebEngineView::loadFinished, this, [this] { BrowserNavigateComplete2(); });
}

TAuthBrowser::~TAuthBrowser() = default;

void TAuthBrowser::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    // The window system's own show events (a restore from minimised) would draw a new state and
    // reload the page, losing a login in progress; only the program's showing starts the request.
    if (!Event->spontaneous())
        FormShow();
}

void TAuthBrowser::FormShow() {
    // The state guards the redirect against forged answers, so it comes from the system's random
    // source rather than a generator seeded with the time.
    std::random_device source;
    FState = MakeAuthState(source);
    const std::string address = AuthorizeURL(FCloud, FClientID, FState);
    FBrowser->load(QUrl::fromEncoded(QByteArray::fromStdString(address)));
}

void TAuthBrowser::BrowserNavigateComplete2() {
    if (!isVisible())
        return;
    const std::string address = FBrowser->url().toString(QUrl::FullyEncoded).toStdString();
    if (std::optional<std::string> result = AuthResultOf(address, FState)) {
        FCode = std::move(*result);
        accept();
    }
}

void TAuthBrowser::BrowserCertificateError(const QWebEngineCertificateError& Error) {
    QWebEngineCertificateError decision = Error;
    std::vector<std::string> chain;
    for (const QSslCertificate& cert : Error.certificateChain())
        chain.push_back(cert.toDer().toStdString());
    if (Error.isOverridable() && ChainVerifiesAgainst(chain, Error.url().host().toStdString(), FCloud.CAFile))
        decision.acceptCertificate();
    else
        decision.rejectCertificate();
}

} // namespace kelvora
