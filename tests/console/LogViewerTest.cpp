/*
 * Drives the log viewer window against a log file that the fixture writes. Each test appends
 * numbered lines, activates the window, and calls the timer handler or ReloadLog directly, then
 * checks the list's count, selection and scroll position. Covered are following the end, reloading
 * only while visible or after another console window was active, the lock file, clearing, and
 * reports of a missing or unwritable log. Reports go to the recorder FDialogs or, through
 * TRealBoxes, to real boxes whose OnBox callback lets a test change the log while a box is open.
 */
#include "ConsoleSupport.h"

#include "common/ClockScope.h"
#include "console/LogViewer.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

class LogViewerTest : public ConsoleTest {
protected:
    // Starts every test with an existing empty log, so the first reload has a file to read.
    LogViewerTest() { WriteFileAtomic(LogFile(), "", 0640); }

    void WriteLines(int From, int To) {
        std::string text = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : "";
        for (int i = From; i <= To; ++i)
            text += "01.03.2016 09:05:03 ->   line " + std::to_string(i) + "\r\n";
        WriteFileAtomic(LogFile(), text, 0640);
    }
    // Row of the item under the viewport's top-left pixel, or -1 over empty space; comparing it
    // before and after a reload tells whether the view scrolled.
    int TopRow() const { return FList->indexAt(QPoint(1, 1)).row(); }
    QTimer* Timer() { return Find<QTimer>(FViewer, "LogTimer"); }
    void Settle() { test::Settle(FViewer); }

    // FViewer must be declared before FList, which is looked up inside it during initialisation.
    TFrmLogviewer FViewer;
    QListWidget* FList = Find<QListWidget>(FViewer, "LBLog");
};

TEST_F(LogViewerTest, FollowsNewLinesOnlyWhileTheLastLineIsSelected) {
    EXPECT_EQ(FViewer.windowTitle(), "Wunderlist Logfile");
    WriteLines(1, 100);
    Activate(FViewer);
    // The first showing selects the last line and shows the end.
    ASSERT_EQ(FList->count(), 100);
    EXPECT_EQ(FList->currentRow(), 99);
    EXPECT_TRUE(FList->viewport()->rect().contains(FList->visualItemRect(FList->item(99))));
    // A top row above 0 proves the list scrolled to reach row 99 rather than merely containing it.
    EXPECT_GT(TopRow(), 0);

    WriteLines(101, 110);
    // Calls the tick handler directly instead of waiting out the 5000 ms interval.
    FViewer.LogTimerTimer();
    EXPECT_EQ(FList->count(), 110);
    EXPECT_EQ(FList->currentRow(), 109);

    // A line in the middle stops the following: new lines load, the view stays.
    FList->setCurrentRow(50);
    FList->scrollToItem(FList->item(40), QAbstractItemView::PositionAtTop);
    const int top = TopRow();
    WriteLines(111, 130);
    FViewer.LogTimerTimer();
    EXPECT_EQ(FList->count(), 130);
    EXPECT_EQ(FList->currentRow(), 50);
    EXPECT_EQ(TopRow(), top);

    // The last line selected again turns it back on.
    FList->setCurrentRow(129);
    WriteLines(131, 135);
    FViewer.LogTimerTimer();
    // Selecting row 129, the last one, resumes following, so the five new lines move the selection
    // to row 134.
    EXPECT_EQ(FList->currentRow(), 134);
    SaveScreenshot(FViewer, "log-viewer");
}

// After the log shrinks from 20 to 5 lines, the old row 15 is not clamped to the new last row; no
// row is current.
TEST_F(LogViewerTest, ASelectionBeyondTheNewEndSelectsNothing) {
    WriteLines(1, 20);
    Activate(FViewer);
    FList->setCurrentRow(15);
    WriteFileAtomic(LogFile(), "", 0640);
    WriteLines(1, 5);
    FViewer.ReloadLog();
    EXPECT_EQ(FList->count(), 5);
    EXPECT_EQ(FList->currentRow(), -1);
}

// The timer runs from construction, but a tick while the window is not shown loads nothing; the
// activation then loads all three lines.
TEST_F(LogViewerTest, ReloadsOnlyWhileVisible) {
    auto* timer = Find<QTimer>(FViewer, "LogTimer");
    EXPECT_EQ(timer->interval(), 5000);
    EXPECT_TRUE(timer->isActive());
    WriteLines(1, 3);
    FViewer.LogTimerTimer();
    EXPECT_EQ(FList->count(), 0);
    Activate(FViewer);
    EXPECT_EQ(FList->count(), 3);
}

// With the lock file present, a reload keeps the three lines shown rather than the six on disk.
// The clear button changes neither the list, the file nor the lock, and reports nothing.
TEST_F(LogViewerTest, TheLockFileKeepsTheLinesAndStopsTheClearing) {
    WriteLines(1, 3);
    Activate(FViewer);
    WriteLines(4, 6);
    WriteFileAtomic(LockFile(), "", 0640);
    FViewer.ReloadLog();
    EXPECT_EQ(FList->count(), 3);
    Find<QPushButton>(FViewer, "BtnClearLogfile")->click();
    EXPECT_EQ(FList->count(), 3);
    EXPECT_EQ(SplitLines(ReadFileBytes(LogFile())).size(), 6u);
    EXPECT_TRUE(FileExists(LockFile()));
    EXPECT_TRUE(FDialogs.Errors.empty());
}

// The clock scope fixes the time, so the stamp of the line written by the clear is known exactly.
TEST_F(LogViewerTest, ClearingLeavesOneStampedLine) {
    {
        const TClockScope clock(MakeDateTime(2016, 3, 1, 9, 5, 3));
        WriteLines(1, 30);
        Activate(FViewer);
        Find<QPushButton>(FViewer, "BtnClearLogfile")->click();
    }
    // The clear empties the list at once, removes the lock and writes one line. The list shows
    // that line only after the next tick, without its CRLF.
    EXPECT_EQ(FList->count(), 0);
    EXPECT_FALSE(FileExists(LockFile()));
    EXPECT_EQ(ReadFileBytes(LogFile()), "01.03.2016 09:05:03 ->   Logfile cleared.\r\n");
    FViewer.LogTimerTimer();
    ASSERT_EQ(FList->count(), 1);
    EXPECT_EQ(FList->item(0)->text(), "01.03.2016 09:05:03 ->   Logfile cleared.");
}

TEST_F(LogViewerTest, ALogThatCannotBeWrittenDuringAClearIsReportedAndNothingIsLogged) {
    WriteLines(1, 5);
    Activate(FViewer);
    ASSERT_EQ(FList->count(), 5);
    // A folder in the log's place: the empty log cannot be put there.
    ::unlink(LogFile().c_str());
    ASSERT_EQ(::mkdir(LogFile().c_str(), 0750), 0);
    Find<QPushButton>(FViewer, "BtnClearLogfile")->click();
    // Exactly one error. The list is still emptied and the lock removed, but the folder stays
    // empty, so the clear wrote no line anywhere.
    ASSERT_EQ(FDialogs.Errors.size(), 1u);
    EXPECT_EQ(FList->count(), 0);
    EXPECT_FALSE(FileExists(LockFile()));
    EXPECT_TRUE(std::filesystem::is_empty(LogFile())) << "no line is logged";
    ::rmdir(LogFile().c_str());
}

// Switching to another window and back triggers the reload, which finds no log. The error names
// the log's path, the four lines stay, and list updates are on again afterwards.
TEST_F(LogViewerTest, AMissingLogIsReportedAndTheLinesStay) {
    WriteLines(1, 4);
    Activate(FViewer);
    ::unlink(LogFile().c_str());
    QWidget other;
    Activate(other);
    Activate(FViewer);
    ASSERT_EQ(FDialogs.Errors.size(), 1u);
    EXPECT_NE(FDialogs.Errors[0].find(LogFile()), std::string::npos) << FDialogs.Errors[0];
    EXPECT_EQ(FList->count(), 4);
    EXPECT_TRUE(FList->updatesEnabled());
}

TEST_F(LogViewerTest, AMissingLogIsReportedOnceAndTheReportBringsNoReload) {
    WriteLines(1, 4);
    // The timer is stopped so that only activations reload.
    Timer()->stop();
    Activate(FViewer);
    ::unlink(LogFile().c_str());
    TRealBoxes boxes;
    // Should the report bring the reload back, the third box restores the log so that the loop ends.
    boxes.OnBox = [&](const TShownBox&) {
        if (boxes.Boxes.size() == 3)
            WriteLines(1, 4);
    };
    QWidget other;
    Activate(other);
    Activate(FViewer);
    Settle();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_NE(boxes.Boxes[0].Text.find(LogFile()), std::string::npos) << boxes.Boxes[0].Text;
    EXPECT_EQ(FList->count(), 4);
    EXPECT_TRUE(FList->updatesEnabled());
}

TEST_F(LogViewerTest, TheTimerAddsNoReportUnderAnOpenOne) {
    WriteLines(1, 4);
    Timer()->stop();
    Activate(FViewer);
    ::unlink(LogFile().c_str());
    TRealBoxes boxes;
    // Only the first box reacts. It starts a 60 ms timer and schedules the log's return after 250
    // ms, so any further box would be a tick's report shown under the open one.
    boxes.HoldTicks = 12;
    // While the report of the activation is open the timer ticks a few times; the log comes back
    // before the report closes.
    boxes.OnBox = [&](const TShownBox&) {
        if (boxes.Boxes.size() != 1)
            return;
        Timer()->start(60);
        QTimer::singleShot(250, [&] { WriteLines(1, 6); });
    };
    QWidget other;
    Activate(other);
    Activate(FViewer);
    ASSERT_TRUE(WaitUntil([&] { return !boxes.Boxes.empty() && FList->count() == 6; }));
    ASSERT_TRUE(WaitUntil([] { return QApplication::activeModalWidget() == nullptr; }));
    // Puts the interval back to 5000 ms so the timer stops ticking quickly for the rest of the
    // test.
    Timer()->setInterval(5000);
    EXPECT_EQ(boxes.Boxes.size(), 1u);
}

TEST_F(LogViewerTest, ComingBackFromAnotherProgramDoesNotReload) {
    WriteLines(1, 3);
    Timer()->stop();
    Activate(FViewer);
    WriteLines(4, 6);
    // Another program takes the focus, so no window of the console has it, and then gives it back.
    emit qApp->focusWindowChanged(nullptr);
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&FViewer, &deactivate);
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&FViewer, &activate);
    EXPECT_EQ(FList->count(), 3);
    // Another window of the console in between does count.
    QWidget other;
    Activate(other);
    Activate(FViewer);
    EXPECT_EQ(FList->count(), 6);
}

// Following requires the last line to be selected, not just current. After the Ctrl+click
// deselects row 9, the 50 new lines load with no selection and the view stays where it was.
TEST_F(LogViewerTest, ALastLineThatWasDeselectedIsNotFollowed) {
    WriteLines(1, 10);
    Activate(FViewer);
    ASSERT_EQ(FList->currentRow(), 9);
    // A Ctrl+click on the selected line removes the selection; the line stays the current one.
    const QRect last = FList->visualItemRect(FList->item(9));
    QTest::mouseClick(FList->viewport(), Qt::LeftButton, Qt::ControlModifier, last.center());
    ASSERT_TRUE(FList->selectedItems().isEmpty());
    const int top = TopRow();
    WriteLines(11, 60);
    FViewer.LogTimerTimer();
    EXPECT_EQ(FList->count(), 60);
    EXPECT_TRUE(FList->selectedItems().isEmpty());
    EXPECT_EQ(TopRow(), top);
}

} // namespace
} // namespace kelvora::test
