#include "ConsoleSupport.h"

#include "control/ServiceWait.h"
#include "platform/Files.h"
#include "platform/Wait.h"
#include "shell/Log.h"
#include "shell/Paths.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QWindow>
#include <cstdlib>

namespace kelvora::test {

TRealBoxes::TRealBoxes() : FPrevious(&ConsoleDialogs()) {
    SetConsoleDialogs(nullptr);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
    FTimer.start(30);
}

TRealBoxes::~TRealBoxes() {
    SetConsoleDialogs(FPrevious);
}

void TRealBoxes::Tick() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
        FOpen = nullptr;
        return;
    }
    if (box != FOpen) {
        // A new box: keep what it says and let it stand for a few ticks, as a person would.
        FOpen = box;
        FTicksOpen = 0;
        TShownBox shown;
        shown.Title = box->windowTitle().toStdString();
        shown.Text = box->text().toStdString();
        shown.Icon = box->icon() == QMessageBox::Critical ? diError : diInformation;
        shown.Selectable = box->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
        Boxes.push_back(shown);
        if (OnBox)
            OnBox(shown);
        return;
    }
    if (++FTicksOpen < HoldTicks)
        return;
    FOpen = nullptr;
    if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
        (AnswerYes ? yes : box->button(QMessageBox::No))->click();
        return;
    }
    box->done(QMessageBox::Ok);
}

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!Done()) {
        if (clock.elapsed() > Timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void Activate(QWidget& Window) {
    Window.show();
    Window.raise();
    Window.activateWindow();
    WaitUntil([&] { return Window.isActiveWindow(); }, std::chrono::seconds(5));
    QCoreApplication::processEvents();
}

void Settle(QWidget& Window) {
    const auto noBox = [] { return QApplication::activeModalWidget() == nullptr; };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(WaitUntil(noBox));
        Activate(Window);
        WaitUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(WaitUntil(noBox));
}

void SaveScreenshot(QWidget& Window, const std::string& Name) {
    const char* dir = std::getenv("KELVORA_SCREENSHOT_DIR");
    const std::string folder =
        IncludeTrailingPathDelimiter(dir && *dir ? dir : std::string(KELVORA_BINARY_DIR) + "/screenshots");
    ForceDirectories(folder);
    const QString file = QString::fromStdString(folder + Name + ".png");
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        QCoreApplication::processEvents();
        EXPECT_TRUE(Window.grab().save(file));
        return;
    }
    // Under a real X server the window manager's frame and caption belong to the picture, and so
    // does a box open over the window: the screen is cut to the window's frame once it has settled.
    WaitUntil([] { return false; }, std::chrono::milliseconds(800));
    const QRect frame = Window.frameGeometry();
    const QString crop =
        QStringLiteral("%1x%2+%3+%4").arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y());
    EXPECT_EQ(QProcess::execute(QStringLiteral("import"),
                                {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                 crop, QStringLiteral("+repage"), file}),
              0)
        << Name;
}

ConsoleTest::ConsoleTest() {
    // As the console's start does; the log viewer then has a log to show.
    WriteLog(LogFile(), "Console called");
    ForceDirectories(ServiceDir());
    FServices = std::make_unique<TBuiltinServiceManager>(ServiceDir());
    SetServiceManager(FServices.get());
    FPumping = std::make_unique<TPumpingServiceManagerScope>();
    SetConsoleDialogs(&FDialogs);
    SetAddressOpener(&FOpener);
    // The algorithms' steps are 3000 ms; a tenth keeps the same loops and the event loop running.
    SetServiceWait([](int Ms) { WaitPumping(Ms / 10); });
}

ConsoleTest::~ConsoleTest() {
    for (QWidget* window : QApplication::topLevelWidgets())
        window->hide();
    SetServiceWait(nullptr);
    SetAddressOpener(nullptr);
    SetConsoleDialogs(nullptr);
    FPumping.reset();
    SetServiceManager(nullptr);
}

void ConsoleTest::WriteSettings(const std::string& Ini) const {
    WriteFileAtomic(SettingsFile(), Ini, 0600);
}

std::string ConsoleTest::ReadSettings() const {
    return ReadFileBytes(SettingsFile());
}

} // namespace kelvora::test
