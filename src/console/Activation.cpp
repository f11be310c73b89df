#include "console/Activation.h"

#include "console/ConsoleDialogs.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace kelvora {

TActivation::TActivation(QWidget& Window, std::function<void()> Handler)
    : FWindow(Window), FHandler(std::move(Handler)) {
    connect(qApp, &QGuiApplication::focusWindowChanged, this,
            [this](QWindow* Focus) { FocusWindowChanged(Focus); });
}

void TActivation::Event(const QEvent& Event) {
    switch (Event.type()) {
    case QEvent::Hide:
        // Hidden by the program (closed), not minimised: the next showing reloads.
        if (!Event.spontaneous())
            FDue = true;
        break;
    case QEvent::Show:
        // The first showing fills the window even when the window manager does not activate it.
        if (Event.spontaneous())
            break;
        [[fallthrough]];
    case QEvent::WindowActivate:
        if (Take())
            FHandler();
        break;
    default:
        break;
    }
}

bool TActivation::Take() {
    const bool due = FDue;
    FDue = false;
    return due;
}

void TActivation::FocusWindowChanged(QWindow* Focus) {
    // Another program has the focus when no window of the console has it.
    if (Focus != nullptr && Focus != FWindow.windowHandle() && !IsConsoleReport(Focus))
        FDue = true;
}

} // namespace kelvora
