// "Test SSL" in a program linked like kelvora: libcurl brings libssl and libcrypto.
#include "control/Diagnostics.h"

#include "common/Sandbox.h"
#include "platform/Files.h"
#include "platform/NetTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// The file the loader took a library from.
std::string LoadedPath(const std::string& Name) {
    // RTLD_NOLOAD returns a handle only when the library is already loaded and never loads it; the
    // dlclose below balances the reference that dlopen took.
    void* handle = ::dlopen(Name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return {};
    link_map* map = nullptr;
    ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
    // l_name is the path the loader opened the library from.
    std::string path = map != nullptr ? map->l_name : "";
    ::dlclose(handle);
    return path;
}

TEST(TLSCheckTest, TheLibrariesAreTheOnesTheProgramIsLinkedAgainst) {
    const TTLSLibraryNames names = LinkedTLSLibraries();
    // Sonames carry a version after ".so.", which shows the names came from the loaded program.
    ASSERT_TRUE(names.Crypto.starts_with("libcrypto.so.")) << names.Crypto;
    ASSERT_TRUE(names.SSL.starts_with("libssl.so.")) << names.SSL;
    // The loader has them loaded under exactly these names.
    EXPECT_TRUE(LoadedPath(names.Crypto).ends_with("/" + names.Crypto)) << LoadedPath(names.Crypto);
    EXPECT_TRUE(LoadedPath(names.SSL).ends_with("/" + names.SSL)) << LoadedPath(names.SSL);
}

// With the libraries in place the check can still fail: it loads the trusted roots the cloud client
// relies on, the setting CAFile or the system's.
TEST(TLSCheckTest, TheTrustedRootsAreLoaded) {
    TSandbox box;
    const std::string systemRoots = "/etc/ssl/certs/ca-certificates.crt";
    ASSERT_TRUE(FileExists(systemRoots)) << "scripts/setup installs ca-certificates";
    box.WriteFile("garbage.pem",
                  "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    box.WriteFile("empty.pem", "");
    // Rewrites the settings before every check, so each run of DoTestSSL reads its own CAFile.
    const auto withCAFile = [&](const std::string& File) {
        box.WriteFile("data/Settings.cfg", "[Cloud]\r\nCAFile=" + File + "\r\n");
        return DoTestSSL();
    };
    // An empty CAFile falls back to the system's roots; both settings pass with the same text.
    for (const std::string& file : {std::string(), systemRoots}) {
        const TDiagnosticResult result = withCAFile(file);
        EXPECT_FALSE(result.Failed) << file;
        EXPECT_EQ(result.Text, "SSL lib returned no errors.");
    }

    const struct {
        const char* Name;
        std::string CAFile;
        std::string SystemFile;
        std::string Prefix;
    } cases[] = {
        {"missing CA file", box.Path("missing.pem"), "",
         "The CA file \"" + box.Path("missing.pem") +
             "\" (setting CAFile of section \"Cloud\") cannot be loaded: "},
        {"CA file that holds no certificate", box.Path("garbage.pem"), "",
         "The CA file \"" + box.Path("garbage.pem") +
             "\" (setting CAFile of section \"Cloud\") cannot be loaded: "},
        {"empty CA file", box.Path("empty.pem"), "",
         "The CA file \"" + box.Path("empty.pem") +
             "\" (setting CAFile of section \"Cloud\") cannot be loaded: "},
        {"system roots missing", "", box.Path("missing.pem"),
         "The system's trusted roots \"" + box.Path("missing.pem") + "\" cannot be loaded: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // SSL_CERT_FILE is OpenSSL's override for the default roots file, so the last case points
        // the system's roots at a file that does not exist.
        if (!c.SystemFile.empty())
            ::setenv("SSL_CERT_FILE", c.SystemFile.c_str(), 1);
        const TDiagnosticResult result = withCAFile(c.CAFile);
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_TRUE(result.Failed);
        EXPECT_TRUE(result.Text.starts_with(c.Prefix)) << result.Text;
        // The rest is OpenSSL's own text.
        EXPECT_NE(result.Text.find("error:", c.Prefix.size()), std::string::npos) << result.Text;
    }
}

TEST(TLSCheckTest, TheLoadersOwnErrorIsReported) {
    TSandbox box;
    const TTLSLibraryNames names = LinkedTLSLibraries();
    ForceDirectories(box.Path("ssl"));
    ::setenv("KELVORA_SSL_LIB_DIR", box.Path("ssl").c_str(), 1);
    EXPECT_EQ(TestSSLLibraries(""), box.Path("ssl/") + names.Crypto +
                                        ": cannot open shared object file: No such file or directory");

    // A file that is not a library gives a different loader error that still begins with the path.
    box.WriteFile("ssl/" + names.Crypto, "not a library");
    const std::optional<std::string> garbage = TestSSLLibraries("");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->rfind(box.Path("ssl/") + names.Crypto + ": ", 0), 0u) << *garbage;
    EXPECT_EQ(garbage->find("No such file"), std::string::npos) << *garbage;

    ::unlink(box.Path("ssl/" + names.Crypto).c_str());
    // With libcrypto linked to the real one, the check gets past it and fails on libssl, which
    // shows that libcrypto is loaded first.
    ASSERT_EQ(::symlink(LoadedPath(names.Crypto).c_str(), box.Path("ssl/" + names.Crypto).c_str()), 0);
    EXPECT_EQ(TestSSLLibraries(""),
              box.Path("ssl/") + names.SSL + ": cannot open shared object file: No such file or directory");
    ::unsetenv("KELVORA_SSL_LIB_DIR");
}

} // namespace
} // namespace kelvora::test
