#pragma once

#include "common/ChildProcess.h"
#include "common/TempDir.h"
#include "shell/Settings.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::test {

// One request as the simulated cloud recorded it.
struct TSimRequest {
    int Connection = 0; // 1-based number of the TLS connection it came on
    std::string Method;
    std::string Target;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers; // names as sent, in order

    // The first header of that name, letter case ignored; "" when there is none.
    std::string Header(const std::string& Name) const;
};

struct TSimControlAnswer {
    long Status = 0;
    std::string Body;
};

// The real kelvora-cloudsim on free loopback ports, with a seed written to a temporary file (an
// empty seed: the built-in demo data) and its self-made certificate written beside it. Stopped
// (SIGTERM) and cleaned up when the object dies. The control calls throw std::runtime_error when
// the control server refuses them.
class TCloudSim {
public:
    explicit TCloudSim(const std::string& SeedJson = DefaultSeed(), std::vector<std::string> ExtraArgs = {});
    ~TCloudSim();
    TCloudSim(const TCloudSim&) = delete;
    TCloudSim& operator=(const TCloudSim&) = delete;

    // Credentials 0123456789abcdef0123 / "abcdef..." (60), code "goodcode"; lists 1 "Shopping",
    // 2 "Tom's list", 3 "Work"; tasks 101 "Buy milk", 102 "Übung für Äpfel" (starred), 103 "Bread"
    // (completed) in list 1, 201 "Call \"Tom\"" in list 2; every revision 1.
    static std::string DefaultSeed();

    int Port() const { return FPort; }
    int ControlPort() const { return FControlPort; }
    std::string ApiHost() const { return "127.0.0.1:" + std::to_string(FPort); }
    const std::string& CertFile() const { return FCertFile; }
    // A cloud configuration that points the client at this simulator.
    TCloudSettings CloudSettings() const;

    std::vector<TSimRequest> Requests();
    void ClearRequests();
    int TlsConnections();
    void ResetStats();
    // Adds a fault rule (JSON text of the rule); returns its id.
    int AddFault(const std::string& Json);
    void ClearFaults();
    nlohmann::json State();
    void Reset();

    // Any request to the control server, answered whatever its status.
    TSimControlAnswer Control(const std::string& Method, const std::string& Path,
                              const std::string& Body = {});
    // Sends SIGTERM and waits; the exit code, or nullopt when it did not end in time.
    std::optional<int> Stop();

private:
    std::string ControlOk(const std::string& Method, const std::string& Path, const std::string& Body = {});

    TTempDir FDir{"kelvora-cloudsim"};
    std::string FCertFile;
    std::string FClientID;
    std::string FClientSecret;
    std::unique_ptr<TChildProcess> FChild;
    int FPort = 0;
    int FControlPort = 0;
};

// A fixture with one simulator for a whole suite, restored to its seed before every test.
class CloudSimSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() { Sim = std::make_unique<TCloudSim>(); }
    static void TearDownTestSuite() { Sim.reset(); }

    static inline std::unique_ptr<TCloudSim> Sim;

protected:
    void SetUp() override { Sim->Reset(); }
};

} // namespace kelvora::test
