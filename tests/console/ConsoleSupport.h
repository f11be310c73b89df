#pragma once

#include "common/Sandbox.h"
#include "console/ConsoleDialogs.h"
#include "console/PumpingServiceManager.h"
#include "platform/BuiltinServiceManager.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kelvora::test {

struct TShownBox {
    std::string Title;
    std::string Text;
    TDialogIcon Icon = diInformation;
    // Whether its text can be selected and copied (real boxes only).
    bool Selectable = false;
};

// Answers the console's dialogs and keeps what they said.
class TFakeDialogs : public TConsoleDialogs {
public:
    void MessageBox(const std::string& Title, const std::string& Text, TDialogIcon Icon) override {
        Boxes.push_back({Title, Text, Icon});
    }
    bool AskYesNo(const std::string& Text) override {
        Questions.push_back(Text);
        return AnswerYes;
    }
    void ShowError(const std::string& Text) override { Errors.push_back(Text); }

    std::vector<TShownBox> Boxes;
    std::vector<std::string> Questions;
    std::vector<std::string> Errors;
    bool AnswerYes = false;
};

// Keeps the addresses the console would have opened.
class TFakeOpener : public TAddressOpener {
public:
    bool Open(const std::string& Address) override {
        Opened.push_back(Address);
        return Succeeds;
    }
    std::vector<std::string> Opened;
    bool Succeeds = true;
};

// Lets the console show its real Qt message boxes while it lives, and closes each box shortly after
// it appears, keeping what it said. A question is answered with `AnswerYes`. `OnBox` runs while a
// box is open, before it is closed (for example to act while the box blocks the windows).
class TRealBoxes {
public:
    TRealBoxes();
    ~TRealBoxes();
    TRealBoxes(const TRealBoxes&) = delete;
    TRealBoxes& operator=(const TRealBoxes&) = delete;

    std::vector<TShownBox> Boxes;
    bool AnswerYes = false;
    std::function<void(const TShownBox&)> OnBox;
    // How many ticks of 30 ms a box stays open.
    int HoldTicks = 3;

private:
    void Tick();

    TConsoleDialogs* FPrevious;
    QTimer FTimer;
    QWidget* FOpen = nullptr;
    int FTicksOpen = 0;
};

// Runs the event loop until `Done` holds or the time is up; returns whether it holds.
bool WaitUntil(const std::function<bool()>& Done,
               std::chrono::milliseconds Timeout = std::chrono::seconds(10));

// Shows a window and makes it the active one, as a click on it would.
void Activate(QWidget& Window);

// Waits until no box is open, then activates the window again as the window manager does when a
// box closes; twice, with time for a box that the return to the window might bring.
void Settle(QWidget& Window);

template <class TWidget> TWidget* Find(QWidget& Window, const char* Name) {
    TWidget* child = Window.findChild<TWidget*>(QString::fromLatin1(Name));
    if (child == nullptr)
        ADD_FAILURE() << "no control " << Name;
    return child;
}

// Saves a picture of the window as <name>.png in $KELVORA_SCREENSHOT_DIR, else in the build folder's
// screenshots/.
void SaveScreenshot(QWidget& Window, const std::string& Name);

// A console in a sandbox: data folder and service registry of its own, the dialogs and the address
// opener answered by fakes, and short steps in the service waits.
class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest();
    ~ConsoleTest() override;

    void WriteSettings(const std::string& Ini) const;
    std::string ReadSettings() const;
    std::string ServiceDir() const { return FBox.Path("services/"); }

    TSandbox FBox;
    TFakeDialogs FDialogs;
    TFakeOpener FOpener;
    std::unique_ptr<TBuiltinServiceManager> FServices;
    // As in the console: every call of the service manager runs on a worker thread.
    std::unique_ptr<TPumpingServiceManagerScope> FPumping;
};

} // namespace kelvora::test
