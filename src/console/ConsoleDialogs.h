#pragma once

#include <exception>
#include <string>
#include <string_view>

class QWindow;

namespace kelvora {

enum TDialogIcon { diInformation, diError };

// Every dialog of the console goes through this interface, so a test can answer questions and read
// message boxes without a person. The console's own implementation shows Qt message boxes.
class TConsoleDialogs {
public:
    virtual ~TConsoleDialogs() = default;
    virtual void MessageBox(const std::string& Title, const std::string& Text, TDialogIcon Icon) = 0;
    // A confirmation with the buttons Yes and No; true only for Yes.
    virtual bool AskYesNo(const std::string& Text) = 0;
    // The standard error report of an event handler: a critical box with the error's text.
    virtual void ShowError(const std::string& Text) = 0;
};

// Starts the user's web browser with an address (a web page or a local document); true when it could
// be opened.
class TAddressOpener {
public:
    virtual ~TAddressOpener() = default;
    virtual bool Open(const std::string& Address) = 0;
};

// Whether a window is one of the console's message boxes or error reports (not a question): the
// return from one is no return from another window of the console.
bool IsConsoleReport(const QWindow* Window);

// The implementations in force: the console's own unless a test installed others (nullptr restores
// them). The caller keeps an installed object alive while it is installed.
TConsoleDialogs& ConsoleDialogs();
void SetConsoleDialogs(TConsoleDialogs* Dialogs);
TAddressOpener& AddressOpener();
void SetAddressOpener(TAddressOpener* Opener);

// Runs an event handler; an error it raises goes to the standard error report instead of into the
// event loop.
template <class THandler> void RunHandler(THandler&& Handler) {
    try {
        Handler();
    } catch (const std::exception& e) {
        ConsoleDialogs().ShowError(e.what());
    } catch (...) {
        ConsoleDialogs().ShowError("Unknown error.");
    }
}

inline constexpr std::string_view OpenAddressTitle = "Open address";
inline constexpr std::string_view OpenAddressFailedText =
    "No web browser could be opened. Copy this address into your browser:";

// Opens an address with the opener in force. When nothing could open it, the address is shown in a
// box whose text the user can select and copy, since a help link that does nothing tells nothing.
bool OpenAddress(const std::string& Address);

// The address as OpenURL hands it to the browser: "http://" in front unless its first four
// characters are "HTTP" in any letter case.
std::string BrowserAddress(std::string_view Address);
// Opens a web address in the user's browser by the rule above, with OpenAddress.
bool OpenURL(std::string_view Address);

} // namespace kelvora
