#pragma once

#include "common/ChildProcess.h"
#include "common/TempDir.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvora::test {

struct TDavReply {
    long Status = 0;
    std::string Body;
    std::string ETag;
};

// A real CalDAV server from Debian, started for a test in a temporary folder on a free loopback
// port and stopped (and its folder removed) when the object dies. Restart keeps its data.
class DavServer {
public:
    virtual ~DavServer();
    DavServer(const DavServer&) = delete;
    DavServer& operator=(const DavServer&) = delete;

    virtual std::string Name() const = 0;
    // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT", without a trailing "/".
    std::string Origin() const;
    int Port() const { return FPort; }
    const std::string& User() const { return FUser; }
    const std::string& Password() const { return FPassword; }
    // The PEM file that makes its certificate trusted; "" for plain http.
    const std::string& CAFile() const { return FCAFile; }
    // The user's principal and calendar home, as paths with a trailing "/".
    virtual std::string PrincipalPath() const = 0;
    virtual std::string HomePath() const = 0;

    // Makes a calendar collection `Name` in the home; `Components` empty: the server's default set.
    std::string MakeCalendar(const std::string& Name, const std::string& DisplayName,
                             const std::vector<std::string>& Components = {"VTODO"});
    // A request as the test's own client, with the server's user; `Path` absolute or relative to the home.
    TDavReply Request(const std::string& Method, const std::string& Path, const std::string& Body = {},
                      const std::vector<std::string>& Headers = {});
    // PUT of iCalendar text; the reply's status tells whether the server took it.
    TDavReply PutICal(const std::string& Path, const std::string& ICal);
    std::string URL(const std::string& Path) const;

    // python3-caldav (tests/caldav/caldav_peer.py) against this server; its standard output.
    TRunResult Peer(const std::vector<std::string>& Args);

    void Stop();
    void Start();

protected:
    DavServer(bool Tls, std::string User, std::string Password);
    virtual std::vector<std::string> Command() const = 0;
    const std::string& Folder() const { return FFolder.Path(); }

private:
    TTempDir FFolder{"kelvora-dav"};
    bool FTls;
    std::string FUser;
    std::string FPassword;
    std::string FCAFile;
    int FPort = 0;
    std::unique_ptr<TChildProcess> FChild;
};

// Radicale 3 over TLS with a certificate made for the test and an htpasswd user.
class TRadicaleServer : public DavServer {
public:
    TRadicaleServer();
    std::string Name() const override { return "Radicale"; }
    std::string PrincipalPath() const override { return "/" + User() + "/"; }
    std::string HomePath() const override { return "/" + User() + "/"; }
    // Storage folder of the collections, for tests that fill it directly.
    std::string CollectionRoot() const;

protected:
    std::vector<std::string> Command() const override;
};

// Xandikos over plain http on loopback, without authentication.
class TXandikosServer : public DavServer {
public:
    TXandikosServer();
    std::string Name() const override { return "Xandikos"; }
    std::string PrincipalPath() const override { return "/user/"; }
    std::string HomePath() const override { return "/user/calendars/"; }

protected:
    std::vector<std::string> Command() const override;
};

} // namespace kelvora::test
