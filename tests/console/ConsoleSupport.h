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

struct ShownBox {
    std::string Title;
    std::string Text;
    TDialogIcon Icon = diInformation;
    // Whether its text can be selected and copied (real boxes only).
    bool Selectable = false;
};

// Answers the console's dialogs and keeps what they said.
class FakeDialogs : public TConsoleDialogs {
public:
    void MessageBox(const std::string& Title, const std::string& Text, TDialogIcon Icon) override {
        Boxes.push_back({Title, Text, Icon});
    }
    bool AskYesNo(const std::string& Text) override {
        Questions.push_back(Text);
        return AnswerYes;
    }
    void ShowError(const std::string& Text) override { Errors.push_back(Text); }

    std::vector<ShownBox> Boxes;
    std::vector<std::string> Questions;
    std::vector<std::string> Errors;
    bool AnswerYes = false;
};

// Keeps the addresses the console would have opened.
class FakeOpener : public TAddressOpener {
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
class RealBoxes {
public:
    RealBoxes();
    ~RealBoxes();
    RealBoxes(const RealBoxes&) = delete;
    RealBoxes& operator=(const RealBoxes&) = delete;

    std::vector<ShownBox> Boxes;
    bool AnswerYes = false;
    std::function<void(const ShownBox&)> OnBox;
    // How many ticks of 30 ms a box stays open.
    int HoldTicks = 3;

private:
    void Tick();

    TConsoleDialogs* FPrevious;
    QTimer FTimer;
    QWidget* FOpen = nullptr;
    int FTicksOpen = 0;
};

// Runs the event loop until `done` holds or the time is up; returns whether it holds.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Shows a window and makes it the active one, as a click on it would.
void Activate(QWidget& window);

// Waits until no box is open, then activates the window again as the window manager does when a
// box closes; twice, with time for a box that the return to the window might bring.
void Settle(QWidget& window);

template <class TWidget> TWidget* Find(QWidget& window, const char* name) {
    TWidget* child = window.findChild<TWidget*>(QString::fromLatin1(name));
    if (child == nullptr)
        ADD_FAILURE() << "no control " << name;
    return child;
}

// Saves a picture of the window as <name>.png in $KELVORA_SCREENSHOT_DIR, else in the build folder's
// screenshots/.
void SaveScreenshot(QWidget& window, const std::string& name);

// A console in a sandbox: data folder and service registry of its own, the dialogs and the address
// opener answered by fakes, and short steps in the service waits.
class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest();
    ~ConsoleTest() override;

    void WriteSettings(const std::string& ini) const;
    std::string ReadSettings() const;
    std::string ServiceDir() const { return Box.Path("services/"); }

    Sandbox Box;
    FakeDialogs Dialogs;
    FakeOpener Opener;
    std::unique_ptr<TBuiltinServiceManager> Services;
    // As in the console: every call of the service manager runs on a worker thread.
    std::unique_ptr<TPumpingServiceManagerScope> Pumping;
};

} // namespace kelvora::test
