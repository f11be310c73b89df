#pragma once

#include <QObject>
#include <functional>

class QEvent;
class QWidget;
class QWindow;

namespace kelvora {

// When a window of the console reloads: on showing, and when it becomes the active window again
// after another window of the console was active (another form, the restart question). Switching to
// another program and back is no such return, and neither is the return from a message box or an
// error report: those are the console's answers, not windows of their own, and a report raised by the
// reload itself would otherwise start the reload again without end.
class TActivation : public QObject {
public:
    // Runs `Handler` for `Window` at each such showing or return. The handler reports its own errors.
    TActivation(QWidget& Window, std::function<void()> Handler);

    // The window passes each of its events here once it has handled it itself.
    void Event(const QEvent& Event);

    // Takes a reload that is due, for a caller that reloads itself; false when none was due.
    bool Take();

private:
    void FocusWindowChanged(QWindow* Window);

    QWidget& FWindow;
    std::function<void()> FHandler;
    bool FDue = true;
};

} // namespace kelvora
