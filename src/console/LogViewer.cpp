#include "console/LogViewer.h"

#include "console/ConsoleDialogs.h"
#include "console/ConsoleImages.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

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

// The log's lock file, created exclusively and removed again, so that no writer appends while the
// log is being emptied. Not held when somebody else holds it.
class TLogLock {
public:
    TLogLock() : FFile(::open(LockFile().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640)) {
        if (!FFile.Valid())
            FError = errno;
    }
    ~TLogLock() {
        if (FFile.Valid())
            ::unlink(LockFile().c_str());
    }
    TLogLock(const TLogLock&) = delete;
    TLogLock& operator=(const TLogLock&) = delete;
    bool Held() const { return FFile.Valid(); }
    // Why it is not held; EEXIST when somebody else holds it.
    int Error() const { return FError; }

private:
    TFileHandle FFile;
    int FError = 0;
};

} // namespace

TFrmLogviewer::TFrmLogviewer(QWidget* Parent)
    : QWidget(Parent, Qt::Window), FActivation(*this, [this] { RunHandler([this] { FormActivate(); }); }),
      LBLog(new QListWidget(this)), Label1(new QLabel(this)), BtnClearLogfile(new QPushButton(this)),
      LogTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("FrmLogviewer"));
    setWindowTitle(QStringLiteral("Wunderlist Logfile"));
    setWindowIcon(QIcon(KelvoraLogo(QSize(32, 32))));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(474, 613);
    LBLog->setObjectName(QStringLiteral("LBLog"));
    LBLog->setSelectionMode(QAbstractItemView::SingleSelection);
    LBLog->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    LBLog->setUniformItemSizes(true);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setText(QStringLiteral("Hint: Autoscroll enabled when last line selected"));
    BtnClearLogfile->setObjectName(QStringLiteral("BtnClearLogfile"));
    BtnClearLogfile->setText(QStringLiteral("Clear logfile"));
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(LBLog, 0, 0, 1, 2);
    layout->addWidget(Label1, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(BtnClearLogfile, 1, 1, Qt::AlignRight);
    layout->setRowStretch(0, 1);
    LogTimer->setObjectName(QStringLiteral("LogTimer"));
    LogTimer->setInterval(LogTimerIntervalMs);
    connect(LogTimer, &QTimer::timeout, this, [this] { RunHandler([this] { LogTimerTimer(); }); });
    connect(BtnClearLogfile, &QPushButton::clicked, this,
            [this] { RunHandler([this] { BtnClearLogfileClick(); }); });
    LogTimer->start();
}

bool TFrmLogviewer::event(QEvent* Event) {
    const bool handled = QWidget::event(Event);
    FActivation.Event(*Event);
    return handled;
}

void TFrmLogviewer::ReloadLog() {
    const int top = LBLog->indexAt(QPoint(0, 0)).row();
    // The selected line, not the current one: a line whose selection was removed stays current.
    const QModelIndexList selection = LBLog->selectionModel()->selectedIndexes();
    const int selected = selection.isEmpty() ? -1 : selection.front().row();
    const int count = LBLog->count();
    const bool atEnd = selected == count - 1;
    const TUpdatesSuspended suspended(LBLog);
    if (!FileExists(LockFile())) {
        QStringList lines;
        for (const std::string& line : SplitLines(AnsiToUtf8(ReadFileBytes(LogFile()))))
            lines << QString::fromStdString(line);
        LBLog->clear();
        LBLog->addItems(lines);
    }
    if (atEnd) {
        LBLog->setCurrentRow(LBLog->count() - 1);
        LBLog->scrollToBottom();
    } else {
        if (selected >= 0 && selected < LBLog->count()) {
            LBLog->setCurrentRow(selected);
        } else {
            LBLog->setCurrentRow(-1);
            LBLog->clearSelection();
        }
        if (top >= 0 && top < LBLog->count())
            LBLog->scrollToItem(LBLog->item(top), QAbstractItemView::PositionAtTop);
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
    {
        const TLogLock lock;
        if (!lock.Held()) {
            if (lock.Error() == EEXIST)
                return;
            throw std::runtime_error("Cannot create the file \"" + LockFile() +
                                     "\": " + std::strerror(lock.Error()));
        }
        LBLog->clear();
        WriteFileAtomic(LogFile(), "", 0640);
    }
    // After the lock is gone: the writer takes it itself.
    WriteLog(LogFile(), "Logfile cleared.");
}

} // namespace kelvora
