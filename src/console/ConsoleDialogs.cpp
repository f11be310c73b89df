/*
 * Supplies the console's dialogs and address opening. By default these are Qt message boxes and a
 * desktop opener; each can be replaced through its set function, and nullptr restores the default.
 * Boxes that report to the user carry a property that IsConsoleReport reads back for a focused
 * window, while the yes/no question is left unmarked.
 */
#include "console/ConsoleDialogs.h"

#include "console/DesktopOpener.h"
#include "shell/TextUtils.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QWindow>

namespace kelvora {

namespace {

QString ToQ(const std::string& Text) {
    return QString::fromStdString(Text);
}

constexpr const char* ReportProperty = "kelvoraReport";

// A modal box over the active window whose text can be selected and copied.
QMessageBox::StandardButton ShowBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text,
                                    QMessageBox::StandardButtons Buttons, bool Report) {
    // With no active window the parent is null and the box stands alone.
    QMessageBox box(Icon, Title, Text, Buttons, QApplication::activeWindow());
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // MessageBox and ShowError mark their boxes as reports; AskYesNo passes false, so its box
    // counts as a window of its own.
    box.setProperty(ReportProperty, Report);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

class TQtDialogs : public TConsoleDialogs {
public:
    void MessageBox(const std::string& Title, const std::string& Text, TDialogIcon Icon) override {
        ShowBox(Icon == diError ? QMessageBox::Critical : QMessageBox::Information, ToQ(Title), ToQ(Text),
                QMessageBox::Ok, true);
    }

    bool AskYesNo(const std::string& Text) override {
        return ShowBox(QMessageBox::Question, QStringLiteral("Confirm"), ToQ(Text),
                       QMessageBox::Yes | QMessageBox::No, false) == QMessageBox::Yes;
    }

    void ShowError(const std::string& Text) override {
        ShowBox(QMessageBox::Critical, QStringLiteral("Kelvora"), ToQ(Text), QMessageBox::Ok, true);
    }
};

TQtDialogs QtDialogs;
TDesktopOpener DesktopOpener;
// The installed objects are not owned here; a caller keeps each alive until it installs nullptr or
// another one.
TConsoleDialogs* InstalledDialogs = nullptr;
TAddressOpener* InstalledOpener = nullptr;

} // namespace

bool IsConsoleReport(const QWindow* Window) {
    // Only top-level widgets are searched; a window that matches none of them, or one without the
    // property, is no report.
    for (const QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowHandle() == Window)
            return widget->property(ReportProperty).toBool();
    return false;
}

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

bool OpenAddress(const std::string& Address) {
    if (AddressOpener().Open(Address))
        return true;
    // On failure the address is shown in the box, whose text is selectable, so the user can copy
    // it and open it by hand.
    ConsoleDialogs().MessageBox(std::string(OpenAddressTitle),
                                std::string(OpenAddressFailedText) + "\n\n" + Address, diInformation);
    return false;
}

bool OpenURL(std::string_view Address) {
    return OpenAddress(BrowserAddress(Address));
}

} // namespace kelvora
