#include "console/ConsoleDialogs.h"

#include "shell/TextUtils.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kelvora {

namespace {

QString ToQ(const std::string& Text) {
    return QString::fromStdString(Text);
}

class TQtDialogs : public TConsoleDialogs {
public:
    void MessageBox(const std::string& Title, const std::string& Text, TDialogIcon Icon) override {
        if (Icon == diError)
            QMessageBox::critical(QApplication::activeWindow(), ToQ(Title), ToQ(Text));
        else
            QMessageBox::information(QApplication::activeWindow(), ToQ(Title), ToQ(Text));
    }

    bool AskYesNo(const std::string& Text) override {
        return QMessageBox::question(QApplication::activeWindow(), QStringLiteral("Confirm"), ToQ(Text),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }

    void ShowError(const std::string& Text) override {
        QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Kelvora"), ToQ(Text));
    }
};

// xdg-open hands the address to the desktop's default browser; it is started without a shell, so
// the address is one argument whatever it contains.
class TDesktopOpener : public TAddressOpener {
public:
    bool Open(const std::string& Address) override {
        return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{ToQ(Address)});
    }
};

TQtDialogs QtDialogs;
TDesktopOpener DesktopOpener;
TConsoleDialogs* InstalledDialogs = nullptr;
TAddressOpener* InstalledOpener = nullptr;

} // namespace

TConsoleDialogs& ConsoleDialogs() {
    return InstalledDialogs ? *InstalledDialogs : QtDialogs;
}

void SetConsoleDialogs(TConsoleDialogs* Dialogs) {
    InstalledDialogs = Dialogs;
}

TAddressOpener& AddressOpener() {
    return InstalledOpener ? *InstalledOpener : DesktopOpener;
}

void SetAddressOpener(TAddressOpener* Opener) {
    InstalledOpener = Opener;
}

std::string BrowserAddress(std::string_view Address) {
    if (SameTextAscii(Address.substr(0, 4), "HTTP"))
        return std::string(Address);
    return "http://" + std::string(Address);
}

bool OpenURL(std::string_view Address) {
    return AddressOpener().Open(BrowserAddress(Address));
}

} // namespace kelvora
