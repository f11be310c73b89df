#include "console/AuthBrowser.h"

#include "console/CertificateTrust.h"
#include "control/Authorization.h"
#include "ui_AuthBrowser.h"

#include <QByteArray>
#include <QList>
#include <QShowEvent>
#include <QSslCertificate>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <vector>

namespace kelvora {

TAuthBrowser::TAuthBrowser(TCloudSettings Cloud, QWidget* Parent)
    : QDialog(Parent), FUi(std::make_unique<Ui::AuthBrowser>()), FCloud(std::move(Cloud)),
      FProfile(std::make_unique<QWebEngineProfile>()) {
    FUi->setupUi(this);
    FBrowser.reset(FUi->Browser);
    FBrowser->setPage(new QWebEnginePage(FProfile.get(), FBrowser.get()));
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
    FState = NewAuthState();
    const std::string address = AuthorizeURL(FCloud, FClientID, FState);
    FBrowser->load(QUrl::fromEncoded(QByteArray::fromStdString(address)));
}

void TAuthBrowser::BrowserNavigateComplete2() {
    if (!isVisible())
        return;
    const std::string address = FBrowser->url().toString(QUrl::FullyEncoded).toStdString();
    // A refusal's error value goes into the field like a code.
    if (std::optional<TAuthResult> result = AuthResultOf(address, FState)) {
        FCode = std::move(result->Value);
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
