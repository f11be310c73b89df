#pragma once

#include "console/Activation.h"

#include <QWidget>
#include <memory>

class QTimer;

namespace kelvora {

namespace Ui {
class FrmLogviewer;
}

// The log viewer: the log file's lines in a list that follows new lines while its last line is
// selected. Reloads when shown, when it becomes the active window again after another window of the
// console was, and every 5 s while visible, keeps its lines while the lock file
// exists, and clears the log. Closing it only hides it.
class TFrmLogviewer : public QWidget {
    Q_OBJECT

public:
    explicit TFrmLogviewer(QWidget* Parent = nullptr);
    ~TFrmLogviewer() override;

    void ReloadLog();
    void FormActivate();
    void LogTimerTimer();
    void BtnClearLogfileClick();

protected:
    bool event(QEvent* Event) override;

private:
    // First, since the window's events reach it while the controls are made.
    TActivation FActivation;
    // The controls, from LogViewer.ui.
    std::unique_ptr<Ui::FrmLogviewer> FUi;
    // The timer keeps its component's established name, as the controls do, hence NOLINT.
    QTimer* LogTimer; // NOLINT(readability-identifier-naming)
};

} // namespace kelvora
