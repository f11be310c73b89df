/*
 * Runs a real CalDAV server as a child process for a test and talks to it with libcurl. The base
 * class picks a free port, makes a self-signed certificate when TLS is wanted, starts the
 * subclass's Command and polls it until it answers; Stop ends it, and Start can run it again on
 * the same folder. Request is the one HTTP path that MakeCalendar, PutICal and the readiness poll
 * use; Peer runs the Python caldav client script against the same origin. The Radicale and
 * Xandikos subclasses supply command lines, paths and, for Radicale, its config and user files.
 */
#include "common/DavServer.h"

#include "common/Ports.h"
#include "platform/Files.h"

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace kelvora::test {

namespace {

// Debian's python3 with python3-caldav, whatever interpreter comes first on PATH.
constexpr const char* Python = "/usr/bin/python3";

struct TCurlFree {
    void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
};
struct TSListFree {
    void operator()(curl_slist* List) const { curl_slist_free_all(List); }
};

// libcurl write callback: appends the chunk to the reply body and claims all bytes so the transfer
// goes on.
std::size_t AppendBody(char* Data, std::size_t Size, std::size_t Count, void* Target) {
    static_cast<std::string*>(Target)->append(Data, Size * Count);
    return Size * Count;
}

// libcurl header callback, called once per header line; an "ETag:" line in any letter case is
// stored with surrounding spaces and CR/LF stripped, and a later ETag line overwrites an earlier
// one.
std::size_t ReadETag(char* Data, std::size_t Size, std::size_t Count, void* Target) {
    const std::string line(Data, Size * Count);
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
        std::string value = line.substr(5);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        *static_cast<std::string*>(Target) = value;
    }
    return Size * Count;
}

// Escapes &, < and > for use as XML element text; quotes stay as they are.
std::string XmlText(const std::string& Text) {
    std::string out;
    for (const char c : Text)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

} // namespace

// The free port is chosen before the server runs, and with TLS the certificate is made first so
// the subclass constructor can point its config at it.
DavServer::DavServer(bool Tls, std::string User, std::string Password)
    : FTls(Tls), FUser(std::move(User)), FPassword(std::move(Password)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    FPort = FreePort();
    if (FTls) {
        FCAFile = FFolder.Path("cert.pem");
        const TRunResult made = RunProgram(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", FFolder.Path("key.pem"), "-out", FCAFile, "-days", "2", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        if (made.Exit != 0)
            throw std::runtime_error("openssl could not make the test certificate");
    }
}

DavServer::~DavServer() {
    Stop();
}

std::string DavServer::Origin() const {
    return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
}

// "http..." is taken as a full URL, "/..." as a path on the origin, anything else as relative to
// the home, e.g. "tasks/" on Xandikos becomes ORIGIN/user/calendars/tasks/.
std::string DavServer::URL(const std::string& Path) const {
    if (Path.rfind("http", 0) == 0)
        return Path;
    return Origin() + (Path.rfind("/", 0) == 0 ? Path : HomePath() + Path);
}

void DavServer::Start() {
    FChild = std::make_unique<TChildProcess>(Command());
    // A real request, not a bare connect: a TLS server logs an error for a connection without a handshake.
    const auto answers = [this] {
        try {
            // Any HTTP status, even 401, means the server listens; Request throws while the port
            // still refuses connections.
            return Request("OPTIONS", "/").Status != 0;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answers()) {
        // Gives up early if the child has already exited, else after 30 seconds of polling every
        // 50 ms.
        if (!FChild->Running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(Name() + " did not start on port " + std::to_string(FPort));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// SIGTERM first, SIGKILL only when the child has not ended within 10 seconds; resetting FChild
// makes a second Stop, such as the destructor's, return at once.
void DavServer::Stop() {
    if (!FChild)
        return;
    FChild->Signal(SIGTERM);
    if (!FChild->Wait(std::chrono::seconds(10)))
        FChild->Signal(SIGKILL);
    FChild.reset();
}

TDavReply DavServer::Request(const std::string& Method, const std::string& Path, const std::string& Body,
                             const std::vector<std::string>& Headers) {
    std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    std::unique_ptr<curl_slist, TSListFree> list;
    // curl_slist_append returns the new list head, so ownership passes through release and back
    // into the unique_ptr; with no headers the list stays null and no custom headers are sent.
    for (const std::string& line : Headers)
        list.reset(curl_slist_append(list.release(), line.c_str()));
    TDavReply reply;
    const std::string url = URL(Path);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, Method.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadETag);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.ETag);
    // Credentials go only to servers made with a user; the CA file only when TLS made one.
    if (!FUser.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, FUser.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, FPassword.c_str());
    }
    if (!FCAFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, FCAFile.c_str());
    if (!Body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        throw std::runtime_error(Method + " " + url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
}

// Empty Components leaves out the supported-component set so the server picks its default; success
// must be 201, and the returned path is home plus Name with a trailing "/".
std::string DavServer::MakeCalendar(const std::string& Name, const std::string& DisplayName,
                                    const std::vector<std::string>& Components) {
    std::string set;
    if (!Components.empty()) {
        set = "<C:supported-calendar-component-set>";
        for (const std::string& comp : Components)
            set += "<C:comp name=\"" + comp + "\"/>";
        set += "</C:supported-calendar-component-set>";
    }
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><C:mkcalendar xmlns:D=\"DAV:\" "
        "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>" +
        (DisplayName.empty() ? "" : "<D:displayname>" + XmlText(DisplayName) + "</D:displayname>") + set +
        "</D:prop></D:set></C:mkcalendar>";
    const std::string path = HomePath() + Name + "/";
    const TDavReply reply =
        Request("MKCALENDAR", path, body, {"Content-Type: application/xml; charset=utf-8"});
    if (reply.Status != 201)
        throw std::runtime_error("MKCALENDAR " + path + " on " + this->Name() + ": " +
                                 std::to_string(reply.Status) + " " + reply.Body);
    return path;
}

TDavReply DavServer::PutICal(const std::string& Path, const std::string& ICal) {
    return Request("PUT", Path, ICal, {"Content-Type: text/calendar; charset=utf-8"});
}

// The script receives origin with "/", user, password and CA file, each "-" when absent, followed
// by Args; NO_PROXY is set for it as for curl.
TRunResult DavServer::Peer(const std::vector<std::string>& Args) {
    std::vector<std::string> argv = {Python,
                                     KELVORA_SOURCE_DIR "/tests/caldav/caldav_peer.py",
                                     Origin() + "/",
                                     FUser.empty() ? "-" : FUser,
                                     FUser.empty() ? "-" : FPassword,
                                     FCAFile.empty() ? "-" : FCAFile};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return RunProgram(argv, {{"NO_PROXY", "*"}});
}

// The base constructor has already picked the port and made the certificate and key, so the config
// can name them; Start runs only after both files exist.
TRadicaleServer::TRadicaleServer() : DavServer(true, "anna", "S3cret;pass") {
    // Mode 0600 keeps the plain-text password file private to this user; the config declares plain
    // htpasswd encryption to match.
    WriteFileAtomic(Folder() + "users", User() + ":" + Password() + "\n", 0600);
    WriteFileAtomic(Folder() + "config",
                    "[server]\nhosts = 127.0.0.1:" + std::to_string(Port()) +
                        "\nssl = True\ncertificate = " + CAFile() + "\nkey = " + Folder() +
                        "key.pem\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + Folder() +
                        "users\nhtpasswd_encryption = plain\ndelay = 0\n[rights]\ntype = owner_only\n"
                        "[storage]\nfilesystem_folder = " +
                        Folder() + "collections\n[web]\ntype = none\n[logging]\nlevel = warning\n");
    Start();
}

// Radicale's storage layout under the filesystem_folder written in its config.
std::string TRadicaleServer::CollectionRoot() const {
    return Folder() + "collections/collection-root/";
}

std::vector<std::string> TRadicaleServer::Command() const {
    return {"/usr/bin/radicale", "-C", Folder() + "config"};
}

// Plain http with no user, so Request sends no credentials and no CA file.
TXandikosServer::TXandikosServer() : DavServer(false, "", "") {
    Start();
}

// With exec the shell is replaced by xandikos, so the SIGTERM from Stop reaches the server itself;
// "$0" is the log file and "$@" the remaining arguments.
std::vector<std::string> TXandikosServer::Command() const {
    // Its access log goes to a file beside the data, not into the test's output.
    return {"/bin/sh",
            "-c",
            "exec /usr/bin/xandikos \"$@\" 2>>\"$0\"",
            Folder() + "xandikos.log",
            "-d",
            Folder() + "data",
            "--defaults",
            "-l",
            "127.0.0.1",
            "-p",
            std::to_string(Port())};
}

} // namespace kelvora::test
