/*
 * Tests ReportServiceStatus and TPendingStatus as the two service managers see them. With
 * KELVORA_SERVICE_DIR and KELVORA_SERVICE_NAME set, states go to a status file that the built-in
 * manager reads back, naming this process by pid and start time. With NOTIFY_SOCKET set instead,
 * they go as datagrams to a bound Unix socket. The fixture registers a service so a status can be
 * written, and it clears the variables afterwards so no test leaks its environment into the next.
 */
#include "platform/ServiceStatus.h"

#include "common/Sandbox.h"
#include "platform/BuiltinServiceManager.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

class ServiceStatusTest : public ::testing::Test {
protected:
    // FBox is declared before FManager, so the sandbox exists when the manager takes its services
    // path. The variables make this process look started by the built-in manager.
    ServiceStatusTest() : FManager(FBox.Path("services")) {
        ForceDirectories(FBox.Path("services"));
        ::setenv("KELVORA_SERVICE_DIR", FBox.Path("services").c_str(), 1);
        ::setenv("KELVORA_SERVICE_NAME", "Svc", 1);
        ::unsetenv("NOTIFY_SOCKET");
    }
    ~ServiceStatusTest() override {
        ::unsetenv("KELVORA_SERVICE_DIR");
        ::unsetenv("KELVORA_SERVICE_NAME");
        ::unsetenv("NOTIFY_SOCKET");
    }

    void Register(bool DeletePending) {
        TServiceRegistration registration;
        registration.BinaryPath = "/bin/true";
        registration.DeletePending = DeletePending;
        // DeletePending marks a deletion that waits for the service to stop.
        WriteFileAtomic(FManager.RegistrationFile("Svc"), FormatRegistration(registration));
    }

    std::optional<TServiceStatusRecord> Record() { return FManager.ReadStatusRecord("Svc"); }

    TSandbox FBox;
    TBuiltinServiceManager FManager;
};

TEST_F(ServiceStatusTest, TheStatusFileNamesThisProcess) {
    Register(false);
    ReportServiceStatus(SERVICE_RUNNING, 0);
    const auto record = Record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->State, SERVICE_RUNNING);
    EXPECT_EQ(record->CheckPoint, 0u);
    EXPECT_EQ(record->Pid, ::getpid());
    EXPECT_EQ(record->StartTime, ProcessStartTime(::getpid()));
    EXPECT_NE(record->StartTime, 0u);
    EXPECT_EQ(FManager.QueryServiceStatus("Svc"), (TServiceStatus{SERVICE_RUNNING, 0}));

    // Not started by a service manager: nothing is written.
    ::unsetenv("KELVORA_SERVICE_NAME");
    ReportServiceStatus(SERVICE_STOP_PENDING, 7);
    EXPECT_EQ(Record()->State, SERVICE_RUNNING);
}

TEST_F(ServiceStatusTest, APendingStateKeepsItsCheckpointRisingUntilItEnds) {
    Register(false);
    std::optional<TServiceStatusRecord> last;
    {
        // While this object lives the checkpoint rises by itself. The loop waits up to 10 s for it
        // to reach 5, checking that it never falls.
        const TPendingStatus pending(SERVICE_START_PENDING, 20);
        EXPECT_EQ(Record()->State, SERVICE_START_PENDING);
        std::uint32_t previous = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (previous < 5 && std::chrono::steady_clock::now() < deadline) {
            const auto record = Record();
            ASSERT_TRUE(record);
            EXPECT_GE(record->CheckPoint, previous);
            previous = record->CheckPoint;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(previous, 5u);
    }
    last = Record();
    // Sleeping shows that the reports ended when the pending object was destroyed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Record()->CheckPoint, last->CheckPoint) << "no report after the pending state ended";
    ReportServiceStatus(SERVICE_RUNNING, 0);
    EXPECT_EQ(Record()->State, SERVICE_RUNNING);
}

TEST_F(ServiceStatusTest, TheStopFinishesADeletionThatWaitedForIt) {
    Register(false);
    ReportServiceStatus(SERVICE_STOPPED, 0);
    EXPECT_TRUE(FileExists(FManager.RegistrationFile("Svc")));
    EXPECT_EQ(Record()->State, SERVICE_STOPPED);

    Register(true);
    ReportServiceStatus(SERVICE_RUNNING, 0);
    EXPECT_EQ(FManager.QueryServiceStatus("Svc"), (TServiceStatus{SERVICE_RUNNING, 0}));
    // With DeletePending set, reporting stopped removes both the registration and the status file.
    ReportServiceStatus(SERVICE_STOPPED, 0);
    EXPECT_FALSE(FileExists(FManager.RegistrationFile("Svc")));
    EXPECT_FALSE(FileExists(FManager.StatusFile("Svc")));
}

// Reads one datagram within the time-out; "" when none came.
std::string Receive(int Fd, std::chrono::milliseconds Timeout) {
    pollfd p{Fd, POLLIN, 0};
    // Zero on time-out and negative on error both give an empty string.
    if (::poll(&p, 1, static_cast<int>(Timeout.count())) <= 0)
        return {};
    char buffer[512];
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(ServiceStatusTest, UnderSystemdTheStatesBecomeNotifications) {
    ::unsetenv("KELVORA_SERVICE_DIR");
    const std::string path = FBox.Path("notify");
    TFileHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus a zero terminator; the zeroed address supplies the
    // terminator.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

    const struct {
        std::uint32_t State;
        const char* Message;
    } cases[] = {
        {SERVICE_START_PENDING, "EXTEND_TIMEOUT_USEC=30000000"},
        {SERVICE_RUNNING, "READY=1"},
        {SERVICE_STOP_PENDING, "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000"},
        {SERVICE_STOPPED, ""},
    };
    for (const auto& c : cases) {
        ReportServiceStatus(c.State, 1);
        // Stopped sends nothing, so that case waits only 200 ms before taking the empty answer.
        EXPECT_EQ(Receive(socket.Get(), c.Message[0] ? 2000ms : 200ms), c.Message) << c.State;
    }
    // Without KELVORA_SERVICE_DIR no status file is written.
    EXPECT_FALSE(FileExists(FManager.StatusFile("Svc")));
}

} // namespace
} // namespace kelvora::test
