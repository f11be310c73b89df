/*
 * Checks ChainVerifiesAgainst, which takes a chain of DER certificates, a host and a CA file,
 * against a table of cases. It uses two self-signed roots: the cloud simulator's certificate file
 * and one that openssl makes in the sandbox. Each root is read into a one-element chain. Each case
 * pairs a chain, a host and a CA file with the expected verdict, and a mismatch is reported under
 * the case's name.
 */
#include "console/CertificateTrust.h"
#include "common/ChildProcess.h"
#include "common/CloudSim.h"
#include "common/Sandbox.h"

#include <QSslCertificate>
#include <gtest/gtest.h>

namespace kelvora {
namespace {

// Returns every certificate Qt finds in the PEM file as a DER byte string, in file order. A file
// with no certificate gives an empty chain, which the callers' size assertions then catch.
std::vector<std::string> ChainOf(const std::string& PemFile) {
    std::vector<std::string> chain;
    for (const QSslCertificate& cert : QSslCertificate::fromPath(QString::fromStdString(PemFile)))
        chain.push_back(cert.toDer().toStdString());
    return chain;
}

// A self-signed certificate for 127.0.0.1 and localhost that no test peer uses.
std::string MakeOtherRoot(const test::TSandbox& Box) {
    // openssl writes both key and certificate into the sandbox. The certificate carries the same
    // two names the simulator's certificate is tested for, so the "another root" case can fail
    // only on the issuer.
    const std::string cert = Box.Path("other.pem");
    const test::TRunResult made = test::RunProgram({"/usr/bin/openssl",
                                                    "req",
                                                    "-x509",
                                                    "-newkey",
                                                    "ec",
                                                    "-pkeyopt",
                                                    "ec_paramgen_curve:prime256v1",
                                                    "-nodes",
                                                    "-keyout",
                                                    Box.Path("other.key"),
                                                    "-out",
                                                    cert,
                                                    "-days",
                                                    "2",
                                                    "-subj",
                                                    "/CN=localhost",
                                                    "-addext",
                                                    "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                                    "-addext",
                                                    "basicConstraints=critical,CA:TRUE"});
    // A failed run is reported but does not stop the test. ChainOf then finds nothing, and the
    // size assertion in the test stops it.
    EXPECT_EQ(made.Exit, 0);
    return cert;
}

TEST(CertificateTrustTest, AcceptsOnlyAChainOfTheCAFileForItsHost) {
    const test::TSandbox box;
    const test::TCloudSim sim;
    const std::vector<std::string> simChain = ChainOf(sim.CertFile());
    // Both roots must be single certificates; with more or fewer, the cases below would not test
    // what their names say.
    ASSERT_EQ(simChain.size(), 1u);
    const std::string otherRoot = MakeOtherRoot(box);
    const std::vector<std::string> otherChain = ChainOf(otherRoot);
    ASSERT_EQ(otherChain.size(), 1u);

    struct TCase {
        const char* Name;
        std::vector<std::string> Chain;
        std::string Host;
        std::string CAFile;
        bool Expected;
    };
    // Only a chain under its own CA file, for a name or address the certificate carries, gives
    // true. An empty CA path, a missing file, an empty chain and bytes that are no certificate all
    // give false.
    const TCase cases[] = {
        {"own root, address", simChain, "127.0.0.1", sim.CertFile(), true},
        {"own root, name", simChain, "localhost", sim.CertFile(), true},
        {"host not in the certificate", simChain, "cloud.example.org", sim.CertFile(), false},
        {"address not in the certificate", simChain, "127.0.0.2", sim.CertFile(), false},
        {"another root", simChain, "127.0.0.1", otherRoot, false},
        {"the other chain under its own root", otherChain, "127.0.0.1", otherRoot, true},
        {"no CA file", simChain, "127.0.0.1", "", false},
        {"missing CA file", simChain, "127.0.0.1", box.Path("missing.pem"), false},
        {"empty chain", {}, "127.0.0.1", sim.CertFile(), false},
        {"garbage", {"not a certificate"}, "127.0.0.1", sim.CertFile(), false},
    };
    // The case name is streamed after any failure, so a failing row can be told from the others.
    for (const TCase& c : cases)
        EXPECT_EQ(ChainVerifiesAgainst(c.Chain, c.Host, c.CAFile), c.Expected) << c.Name;
}

} // namespace
} // namespace kelvora
