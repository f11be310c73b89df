#pragma once

#include "console/Activation.h"

#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

namespace kelvora {

// The log viewer: the log file's lines in a list that follows new lines while its last line is
// selected. Reloads when shown, when it becomes the active window again after another window of the
// console was, and every 5 s while visible, keeps its lines while the lock file
// exists, and clears the log. Closing it only hides it.
class TFrmLogviewer : public QWidget {
    Q_OBJECT

public:
    explicit TFrmLogviewer(QWidget* Parent = nullptr);

    void ReloadLog();
    void FormActivate();
    void LogTimerTimer();
    void BtnClearLogfileClick();

protected:
    bool event(QEvent* Event) override;

private:
    // First, since the window's events reach it while the controls are made.
    TActivation FActivation;
    QListWidget* LBLog;
    QLabel* Label1;
    QPushButton* BtnClearLogfile;
    QTimer* LogTimer;
};

} // namespace kelvora
