#include "console/LogViewer.h"

#include "console/ConsoleDialogs.h"
#include "console/ConsoleImages.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"
#include "ui_LogViewer.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QListWidget>
#include <QStringList>
#include <QTimer>

namespace kelvora {

namespace {

constexpr int LogTimerIntervalMs = 5000;

// Suspends a widget's painting for its lifetime.
class TUpdatesSuspended {
public:
    explicit TUpdatesSuspended(QWidget* Widget) : FWidget(Widget) { FWidget->setUpdatesEnabled(false); }
    ~TUpdatesSuspended() { FWidget->setUpdatesEnabled(true); }
    TUpdatesSuspended(const TUpdatesSuspended&) = delete;
    TUpdatesSuspended& operator=(const TUpdatesSuspended&) = delete;

private:
    QWidget* FWidget;
};

} // namespace

TFrmLogviewer::TFrmLogviewer(QWidget* Parent)
    : QWidget(Parent, Qt::Window), FActivation(*this, [this] { RunHandler([this] { FormActivate(); }); }),
      FUi(std::make_unique<Ui::FrmLogviewer>()) {
    FUi->setupUi(this);
    setWindowIcon(QIcon(KelvoraLogo(QSize(32, 32))));
    LogTimer = new QTimer(this);
    LogTimer->setObjectName(QStringLiteral("LogTimer"));
    LogTimer->setInterval(LogTimerIntervalMs);
    connect(LogTimer, &QTimer::timeout, this, [this] { RunHandler([this] { LogTimerTimer(); }); });
    connect(FUi->BtnClearLogfile, &QPushButton::clicked, this,
            [this] { RunHandler([this] { BtnClearLogfileClick(); }); });
    LogTimer->start();
}

TFrmLogviewer::~TFrmLogviewer() = default;

bool TFrmLogviewer::event(QEvent* Event) {
    const bool handled = QWidget::event(Event);
    FActivation.Event(*Event);
    return handled;
}

void TFrmLogviewer::ReloadLog() {
    const int top = FUi->LBLog->indexAt(QPoint(0, 0)).row();
    // The selected line, not the current one: a line whose selection was removed stays current.
    const QModelIndexList selection = FUi->LBLog->selectionModel()->selectedIndexes();
    const int selected = selection.isEmpty() ? -1 : selection.front().row();
    const int count = FUi->LBLog->count();
    const bool atEnd = selected == count - 1;
    const TUpdatesSuspended suspended(FUi->LBLog);
    if (!FileExists(LockFile())) {
        QStringList lines;
        for (const std::string& line : SplitLines(AnsiToUtf8(ReadFileBytes(LogFile()))))
            lines << QString::fromStdString(line);
        FUi->LBLog->clear();
        FUi->LBLog->addItems(lines);
    }
    if (atEnd) {
        FUi->LBLog->setCurrentRow(FUi->LBLog->count() - 1);
        FUi->LBLog->scrollToBottom();
    } else {
        if (selected >= 0 && selected < FUi->LBLog->count()) {
            FUi->LBLog->setCurrentRow(selected);
        } else {
            FUi->LBLog->setCurrentRow(-1);
            FUi->LBLog->clearSelection();
        }
        if (top >= 0 && top < FUi->LBLog->count())
            FUi->LBLog->scrollToItem(FUi->LBLog->item(top), QAbstractItemView::PositionAtTop);
    }
}

void TFrmLogviewer::FormActivate() {
    ReloadLog();
}

void TFrmLogviewer::LogTimerTimer() {
    // A tick while a box or another modal window is open waits for the next one, so that reports do
    // not pile up under each other.
    if (isVisible() && QApplication::activeModalWidget() == nullptr)
        ReloadLog();
}

void TFrmLogviewer::BtnClearLogfileClick() {
    // Nothing happens while another process holds the log's lock. The list empties before the
    // file is written, so a failed write leaves it empty and logs nothing.
    if (FileExists(LockFile()))
        return;
    FUi->LBLog->clear();
    ClearLog();
}

} // namespace kelvora
