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
    LogViewerTest() { WriteFileAtomic(LogFile(), "", 0640); }

    void WriteLines(int from, int to) {
        std::string text = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : "";
        for (int i = from; i <= to; ++i)
            text += "01.03.2016 09:05:03 ->   line " + std::to_string(i) + "\r\n";
        WriteFileAtomic(LogFile(), text, 0640);
    }
    int TopRow() const { return List->indexAt(QPoint(1, 1)).row(); }
    QTimer* Timer() { return Find<QTimer>(Viewer, "LogTimer"); }
    void Settle() { test::Settle(Viewer); }

    TFrmLogviewer Viewer;
    QListWidget* List = Find<QListWidget>(Viewer, "LBLog");
};

TEST_F(LogViewerTest, FollowsNewLinesOnlyWhileTheLastLineIsSelected) {
    EXPECT_EQ(Viewer.windowTitle(), "Wunderlist Logfile");
    WriteLines(1, 100);
    Activate(Viewer);
    // The first showing selects the last line and shows the end.
    ASSERT_EQ(List->count(), 100);
    EXPECT_EQ(List->currentRow(), 99);
    EXPECT_TRUE(List->viewport()->rect().contains(List->visualItemRect(List->item(99))));
    EXPECT_GT(TopRow(), 0);

    WriteLines(101, 110);
    Viewer.LogTimerTimer();
    EXPECT_EQ(List->count(), 110);
    EXPECT_EQ(List->currentRow(), 109);

    // A line in the middle stops the following: new lines load, the view stays.
    List->setCurrentRow(50);
    List->scrollToItem(List->item(40), QAbstractItemView::PositionAtTop);
    const int top = TopRow();
    WriteLines(111, 130);
    Viewer.LogTimerTimer();
    EXPECT_EQ(List->count(), 130);
    EXPECT_EQ(List->currentRow(), 50);
    EXPECT_EQ(TopRow(), top);

    // The last line selected again turns it back on.
    List->setCurrentRow(129);
    WriteLines(131, 135);
    Viewer.LogTimerTimer();
    EXPECT_EQ(List->currentRow(), 134);
    SaveScreenshot(Viewer, "log-viewer");
}

TEST_F(LogViewerTest, ASelectionBeyondTheNewEndSelectsNothing) {
    WriteLines(1, 20);
    Activate(Viewer);
    List->setCurrentRow(15);
    WriteFileAtomic(LogFile(), "", 0640);
    WriteLines(1, 5);
    Viewer.ReloadLog();
    EXPECT_EQ(List->count(), 5);
    EXPECT_EQ(List->currentRow(), -1);
}

TEST_F(LogViewerTest, ReloadsOnlyWhileVisible) {
    auto* timer = Find<QTimer>(Viewer, "LogTimer");
    EXPECT_EQ(timer->interval(), 5000);
    EXPECT_TRUE(timer->isActive());
    WriteLines(1, 3);
    Viewer.LogTimerTimer();
    EXPECT_EQ(List->count(), 0);
    Activate(Viewer);
    EXPECT_EQ(List->count(), 3);
}

TEST_F(LogViewerTest, TheLockFileKeepsTheLinesAndStopsTheClearing) {
    WriteLines(1, 3);
    Activate(Viewer);
    WriteLines(4, 6);
    WriteFileAtomic(LockFile(), "", 0640);
    Viewer.ReloadLog();
    EXPECT_EQ(List->count(), 3);
    Find<QPushButton>(Viewer, "BtnClearLogfile")->click();
    EXPECT_EQ(List->count(), 3);
    EXPECT_EQ(SplitLines(ReadFileBytes(LogFile())).size(), 6u);
    EXPECT_TRUE(FileExists(LockFile()));
    EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_F(LogViewerTest, ClearingLeavesOneStampedLine) {
    {
        const ClockScope clock(MakeDateTime(2016, 3, 1, 9, 5, 3));
        WriteLines(1, 30);
        Activate(Viewer);
        Find<QPushButton>(Viewer, "BtnClearLogfile")->click();
    }
    EXPECT_EQ(List->count(), 0);
    EXPECT_FALSE(FileExists(LockFile()));
    EXPECT_EQ(ReadFileBytes(LogFile()), "01.03.2016 09:05:03 ->   Logfile cleared.\r\n");
    Viewer.LogTimerTimer();
    ASSERT_EQ(List->count(), 1);
    EXPECT_EQ(List->item(0)->text(), "01.03.2016 09:05:03 ->   Logfile cleared.");
}

TEST_F(LogViewerTest, ALogThatCannotBeWrittenDuringAClearIsReportedAndNothingIsLogged) {
    WriteLines(1, 5);
    Activate(Viewer);
    ASSERT_EQ(List->count(), 5);
    // A folder in the log's place: the empty log cannot be put there.
    ::unlink(LogFile().c_str());
    ASSERT_EQ(::mkdir(LogFile().c_str(), 0750), 0);
    Find<QPushButton>(Viewer, "BtnClearLogfile")->click();
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_EQ(List->count(), 0);
    EXPECT_FALSE(FileExists(LockFile()));
    EXPECT_TRUE(std::filesystem::is_empty(LogFile())) << "no line is logged";
    ::rmdir(LogFile().c_str());
}

TEST_F(LogViewerTest, AMissingLogIsReportedAndTheLinesStay) {
    WriteLines(1, 4);
    Activate(Viewer);
    ::unlink(LogFile().c_str());
    QWidget other;
    Activate(other);
    Activate(Viewer);
    ASSERT_EQ(Dialogs.Errors.size(), 1u);
    EXPECT_NE(Dialogs.Errors[0].find(LogFile()), std::string::npos) << Dialogs.Errors[0];
    EXPECT_EQ(List->count(), 4);
    EXPECT_TRUE(List->updatesEnabled());
}

TEST_F(LogViewerTest, AMissingLogIsReportedOnceAndTheReportBringsNoReload) {
    WriteLines(1, 4);
    Timer()->stop();
    Activate(Viewer);
    ::unlink(LogFile().c_str());
    RealBoxes boxes;
    // Should the report bring the reload back, the third box restores the log so that the loop ends.
    boxes.OnBox = [&](const ShownBox&) {
        if (boxes.Boxes.size() == 3)
            WriteLines(1, 4);
    };
    QWidget other;
    Activate(other);
    Activate(Viewer);
    Settle();
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_NE(boxes.Boxes[0].Text.find(LogFile()), std::string::npos) << boxes.Boxes[0].Text;
    EXPECT_EQ(List->count(), 4);
    EXPECT_TRUE(List->updatesEnabled());
}

TEST_F(LogViewerTest, TheTimerAddsNoReportUnderAnOpenOne) {
    WriteLines(1, 4);
    Timer()->stop();
    Activate(Viewer);
    ::unlink(LogFile().c_str());
    RealBoxes boxes;
    boxes.HoldTicks = 12;
    // While the report of the activation is open the timer ticks a few times; the log comes back
    // before the report closes.
    boxes.OnBox = [&](const ShownBox&) {
        if (boxes.Boxes.size() != 1)
            return;
        Timer()->start(60);
        QTimer::singleShot(250, [&] { WriteLines(1, 6); });
    };
    QWidget other;
    Activate(other);
    Activate(Viewer);
    ASSERT_TRUE(WaitUntil([&] { return !boxes.Boxes.empty() && List->count() == 6; }));
    ASSERT_TRUE(WaitUntil([] { return QApplication::activeModalWidget() == nullptr; }));
    Timer()->setInterval(5000);
    EXPECT_EQ(boxes.Boxes.size(), 1u);
}

TEST_F(LogViewerTest, ComingBackFromAnotherProgramDoesNotReload) {
    WriteLines(1, 3);
    Timer()->stop();
    Activate(Viewer);
    WriteLines(4, 6);
    // Another program takes the focus, so no window of the console has it, and then gives it back.
    emit qApp->focusWindowChanged(nullptr);
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&Viewer, &deactivate);
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&Viewer, &activate);
    EXPECT_EQ(List->count(), 3);
    // Another window of the console in between does count.
    QWidget other;
    Activate(other);
    Activate(Viewer);
    EXPECT_EQ(List->count(), 6);
}

TEST_F(LogViewerTest, ALastLineThatWasDeselectedIsNotFollowed) {
    WriteLines(1, 10);
    Activate(Viewer);
    ASSERT_EQ(List->currentRow(), 9);
    // A Ctrl+click on the selected line removes the selection; the line stays the current one.
    const QRect last = List->visualItemRect(List->item(9));
    QTest::mouseClick(List->viewport(), Qt::LeftButton, Qt::ControlModifier, last.center());
    ASSERT_TRUE(List->selectedItems().isEmpty());
    const int top = TopRow();
    WriteLines(11, 60);
    Viewer.LogTimerTimer();
    EXPECT_EQ(List->count(), 60);
    EXPECT_TRUE(List->selectedItems().isEmpty());
    EXPECT_EQ(TopRow(), top);
}

} // namespace
} // namespace kelvora::test
