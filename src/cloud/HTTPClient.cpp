#include "cloud/HTTPClient.h"

#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

namespace kelvora {

namespace {

constexpr long ConnectTimeoutMs = 15000;
// Less than one byte per second for this long ends a request: the read time-out.
constexpr long StallSeconds = 30;
// A request with its redirects ends after this long even while bytes still trickle in; no answer
// of the service comes near it.
constexpr long TotalTimeoutMs = 10 * 60 * 1000;
constexpr int MaxRedirects = 14;

// curl_global_init is not thread-safe; a function-local static runs it exactly once.
CURLcode InitCurlOnce() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    return init;
}

struct TCurlDeleter {
    void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
};

struct TSListDeleter {
    void operator()(curl_slist* List) const { curl_slist_free_all(List); }
};

struct TShareDeleter {
    void operator()(CURLSH* Share) const { curl_share_cleanup(Share); }
};

struct TMultiDeleter {
    void operator()(CURLM* Multi) const { curl_multi_cleanup(Multi); }
};

struct TUrlDeleter {
    void operator()(CURLU* Url) const { curl_url_cleanup(Url); }
};

void AppendHeader(std::unique_ptr<curl_slist, TSListDeleter>& Headers, const std::string& Line) {
    curl_slist* grown = curl_slist_append(Headers.get(), Line.c_str());
    if (!grown)
        throw std::bad_alloc();
    Headers.release();
    Headers.reset(grown);
}

std::string TooLargeMessage() {
    return "The answer is larger than " + std::to_string(MaxAnswerBytes / (1024 * 1024)) +
           " MiB and was refused";
}

// Scheme, host and port of an address, the port filled in when the address has none.
std::optional<std::string> OriginOf(const std::string& URL) {
    const std::unique_ptr<CURLU, TUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, URL.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::string origin;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return std::nullopt;
        origin += LowerAscii(text);
        origin += '|';
        curl_free(text);
    }
    return origin;
}

// A header line; libcurl leaves out a header written "Name: " with nothing after it, so an empty
// value takes the form that sends it empty.
std::string HeaderLine(std::string_view Name, std::string_view Value) {
    if (Value.empty())
        return std::string(Name) + ";";
    return std::string(Name) + ": " + std::string(Value);
}

// One easy handle with the answer its callbacks fill.
struct TEasy {
    std::unique_ptr<CURL, TCurlDeleter> Curl;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    THTTPAnswer* Answer = nullptr;
    bool TooLarge = false;

    static std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto* self = static_cast<TEasy*>(User);
        const std::size_t bytes = Size * Count;
        std::string_view line(Data, bytes);
        // Every "HTTP/" line starts a new answer (an interim 1xx), so the line and the fields kept at
        // the end are the final answer's.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            self->Answer->StatusLine.assign(line);
            self->Answer->Headers.clear();
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            self->Answer->Headers.emplace_back(line.substr(0, colon), value);
        }
        return bytes;
    }

    static std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto* self = static_cast<TEasy*>(User);
        const std::size_t bytes = Size * Count;
        if (self->Answer->Body.size() + bytes > MaxAnswerBytes) {
            self->TooLarge = true;
            return 0;
        }
        self->Answer->Body.append(Data, bytes);
        return bytes;
    }

    // Points the callbacks and the error buffer at this object; false when libcurl refused.
    bool Bind() {
        CURL* c = Curl.get();
        return curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ErrorBuffer) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TEasy::OnHeader) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HEADERDATA, this) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TEasy::OnBody) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, this) == CURLE_OK;
    }

    // Readies the handle for a transfer that fills `Into`.
    void Begin(THTTPAnswer& Into) {
        Into = THTTPAnswer();
        Answer = &Into;
        TooLarge = false;
        ErrorBuffer[0] = '\0';
    }

    // Fills the answer from the outcome of the transfer that Begin readied.
    void Finish(CURLcode Result) {
        THTTPAnswer& out = *Answer;
        Answer = nullptr;
        long status = 0;
        curl_easy_getinfo(Curl.get(), CURLINFO_RESPONSE_CODE, &status);
        out.StatusCode = static_cast<std::int32_t>(status);
        if (Result == CURLE_OK && status != 0) {
            out.Complete = true;
        } else if (TooLarge || Result == CURLE_FILESIZE_EXCEEDED) {
            out.TransportError = TooLargeMessage();
        } else if (Result != CURLE_OK) {
            out.TransportError = ErrorBuffer[0] ? ErrorBuffer : curl_easy_strerror(Result);
        } else {
            out.TransportError = "The answer had no status line";
        }
        if (!out.Complete)
            out.Body.clear();
    }
};

// One request of Perform or GetEach through its redirects: where it goes now and how it goes there.
struct TRequestRoute {
    std::string URL;
    // The token, the client id and the bodies (the client secret among them) go only where the
    // request was meant to go: a redirect elsewhere is not followed, and its answer is the last.
    std::optional<std::string> Origin;
    std::string_view Method;
    std::string_view Body;
    int Redirects = 0;
    std::chrono::steady_clock::time_point Start;

    TRequestRoute(std::string Address, std::string_view AMethod, std::string_view ABody)
        : URL(std::move(Address)), Origin(OriginOf(URL)), Method(AMethod), Body(ABody),
          Start(std::chrono::steady_clock::now()) {}

    // Sets the handle up for the next hop; the time-out covers the request with all its redirects.
    void Apply(CURL* Curl) {
        const long elapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
                .count());
        curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, std::max(1L, TotalTimeoutMs - elapsedMs));
        curl_easy_setopt(Curl, CURLOPT_URL, URL.c_str());
        if (Method == "POST" || Method == "PATCH") {
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
            // Never a null pointer: that would make curl read the body from a callback.
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.empty() ? "" : Body.data());
        } else {
            curl_easy_setopt(Curl, CURLOPT_HTTPGET, 1L);
        }
        const std::string custom(Method == "PATCH" || Method == "DELETE" ? Method : std::string_view());
        curl_easy_setopt(Curl, CURLOPT_CUSTOMREQUEST, custom.empty() ? nullptr : custom.c_str());
    }

    // After an answer: true, with the route moved on, when its redirect is to be followed.
    bool Follow(CURL* Curl, const THTTPAnswer& Answer) {
        if (!Answer.Complete)
            return false;
        const long status = Answer.StatusCode;
        char* location = nullptr;
        curl_easy_getinfo(Curl, CURLINFO_REDIRECT_URL, &location);
        if (status < 300 || status > 399 || !location || Redirects == MaxRedirects || !Origin ||
            OriginOf(location) != Origin)
            return false;
        URL = location;
        ++Redirects;
        // As browsers do: a POST becomes a GET without its body on 301 to 303 and keeps both on
        // 307 and 308; a PATCH or DELETE keeps its method (and body) on every redirect.
        if (Method == "POST" && status >= 301 && status <= 303) {
            Method = "GET";
            Body = {};
        }
        return true;
    }
};

} // namespace

std::string THTTPAnswer::ResultText() const {
    if (Complete)
        return StatusLine;
    return StatusCode != 0 ? TransportError : std::string();
}

std::string THTTPAnswer::Header(std::string_view Name) const {
    for (const auto& [Field, Value] : Headers)
        if (SameTextAscii(Field, Name))
            return Value;
    return {};
}

struct THTTPClient::THandle {
    // The share goes last: every handle that uses it must be gone first. It holds what all the
    // handles of one client have in common: cookies, TLS sessions and resolved names.
    std::unique_ptr<CURLSH, TShareDeleter> Share;
    // Every transfer runs in it, so its cache holds the client's kept-alive connections; it goes
    // after the handles.
    std::unique_ptr<CURLM, TMultiDeleter> Multi;
    // The header lists are declared before the handle, so that the handle, which points at them,
    // goes first.
    std::unique_ptr<curl_slist, TSListDeleter> Headers;
    // The lines of the request under way when it brings its own (Send).
    std::unique_ptr<curl_slist, TSListDeleter> RequestHeaders;
    TEasy Easy;
    std::string ClientID;
    std::string CAFile;
    // The settings section that names CAFile, for the messages about it.
    std::string CASection = "Cloud";
    // Why the handle is not as it must be; InitSSL reports it.
    std::string SetupError;

    template <class TValue> void Set(CURLoption Option, TValue Value, const char* Name) {
        const CURLcode result = curl_easy_setopt(Easy.Curl.get(), Option, Value);
        if (result != CURLE_OK && SetupError.empty())
            SetupError =
                std::string("libcurl refused the option ") + Name + ": " + curl_easy_strerror(result);
    }
};

THTTPClient::THTTPClient(const TCloudSettings& Config, std::string_view Token)
    : FHandle(std::make_unique<THandle>()) {
    if (const CURLcode init = InitCurlOnce(); init != CURLE_OK) {
        FHandle->SetupError = std::string("libcurl could not be initialised: ") + curl_easy_strerror(init);
        return;
    }
    FHandle->ClientID = Config.ClientID;
    FHandle->CAFile = Config.CAFile;
    FHandle->Share.reset(curl_share_init());
    FHandle->Multi.reset(curl_multi_init());
    FHandle->Easy.Curl.reset(curl_easy_init());
    if (!FHandle->Share || !FHandle->Multi || !FHandle->Easy.Curl) {
        FHandle->Easy.Curl.reset();
        return;
    }
    THandle& h = *FHandle;
    for (const curl_lock_data data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
        if (curl_share_setopt(h.Share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK && h.SetupError.empty())
            h.SetupError = "libcurl refused to share the data of one client between its connections";
    h.Set(CURLOPT_SHARE, h.Share.get(), "SHARE");
    if (!h.Easy.Bind() && h.SetupError.empty())
        h.SetupError = "libcurl refused the callbacks of the HTTPS client";
    h.Set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
    h.Set(CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs, "CONNECTTIMEOUT_MS");
    h.Set(CURLOPT_LOW_SPEED_LIMIT, 1L, "LOW_SPEED_LIMIT");
    h.Set(CURLOPT_LOW_SPEED_TIME, StallSeconds, "LOW_SPEED_TIME");
    h.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP_VERSION");
    // Only HTTPS, so the access token never travels in the clear. Redirects are followed by
    // TRequestRoute, which knows where the token may go.
    h.Set(CURLOPT_PROTOCOLS_STR, "https", "PROTOCOLS_STR");
    h.Set(CURLOPT_FOLLOWLOCATION, 0L, "FOLLOWLOCATION");
    // The cloud is reached directly: a proxy named in the environment must not see the token and
    // the client secret, and the service's environment is no place for its configuration.
    h.Set(CURLOPT_PROXY, "", "PROXY");
    // An empty file name switches the cookie engine on without reading any file.
    h.Set(CURLOPT_COOKIEFILE, "", "COOKIEFILE");
    h.Set(CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
    h.Set(CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
    h.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxAnswerBytes), "MAXFILESIZE_LARGE");
    SetToken(Token);
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::InitSSL() {
    if (!FHandle->SetupError.empty())
        throw std::runtime_error(FHandle->SetupError);
    if (!FHandle->Easy.Curl)
        throw std::runtime_error("The HTTPS client could not be made (curl_easy_init failed)");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
        throw std::runtime_error("libcurl was built without TLS support");
    const std::string& caFile = FHandle->CAFile;
    if (caFile.empty())
        return;
    const TFileHandle file(::open(caFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid())
        throw std::runtime_error("Cannot read the CA file \"" + caFile + "\" (setting CAFile of section \"" +
                                 FHandle->CASection + "\"): " + std::strerror(errno));
    struct stat fileInfo {};
    if (::fstat(file.Get(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode))
        throw std::runtime_error("The CA file \"" + caFile + "\" (setting CAFile of section \"" +
                                 FHandle->CASection + "\") is not a regular file");
    FHandle->Set(CURLOPT_CAINFO, caFile.c_str(), "CAINFO");
    FHandle->Set(CURLOPT_CAPATH, nullptr, "CAPATH");
    if (!FHandle->SetupError.empty())
        throw std::runtime_error(FHandle->SetupError);
}

void THTTPClient::SetToken(std::string_view Token) {
    if (!FHandle->Easy.Curl)
        return;
    std::unique_ptr<curl_slist, TSListDeleter> headers;
    const std::string lines[] = {
        "Accept: application/json; charset=UTF-8",
        // Set by hand, not through CURLOPT_ACCEPT_ENCODING, so that curl decodes nothing.
        "Accept-Encoding: deflate, identity",
        "Content-Type: application/json; charset=UTF-8",
        HeaderLine("X-Access-Token", Token),
        HeaderLine("X-Client-ID", FHandle->ClientID),
        // No "Expect: 100-continue" wait before larger bodies.
        "Expect:",
    };
    for (const std::string& line : lines)
        AppendHeader(headers, line);
    FHandle->Set(CURLOPT_HTTPHEADER, headers.get(), "HTTPHEADER");
    FHandle->Headers = std::move(headers);
}

THTTPAnswer THTTPClient::Get(std::string_view Host, std::string_view HostSetting, std::string_view Path) {
    return Perform("GET", Host, HostSetting, Path, {});
}

THTTPAnswer THTTPClient::Post(std::string_view Host, std::string_view HostSetting, std::string_view Path,
                              std::string_view Body) {
    return Perform("POST", Host, HostSetting, Path, Body);
}

THTTPAnswer THTTPClient::Patch(std::string_view Host, std::string_view HostSetting, std::string_view Path,
                               std::string_view Body) {
    return Perform("PATCH", Host, HostSetting, Path, Body);
}

THTTPAnswer THTTPClient::Delete(std::string_view Host, std::string_view HostSetting, std::string_view Path) {
    return Perform("DELETE", Host, HostSetting, Path, {});
}

std::optional<THTTPAnswer> THTTPClient::CannotSend(std::string_view Host,
                                                   std::string_view HostSetting) const {
    THTTPAnswer answer;
    if (Host.empty())
        answer.TransportError = "No host to send the request to: the setting " + std::string(HostSetting) +
                                " of section \"Cloud\" is empty";
    else if (!FHandle->Easy.Curl)
        answer.TransportError = "The HTTPS client could not be made (curl_easy_init failed)";
    else
        return std::nullopt;
    return answer;
}

THTTPAnswer THTTPClient::Perform(std::string_view Method, std::string_view Host, std::string_view HostSetting,
                                 std::string_view Path, std::string_view Body) {
    if (std::optional<THTTPAnswer> refused = CannotSend(Host, HostSetting))
        return std::move(*refused);
    CURL* curl = FHandle->Easy.Curl.get();
    TRequestRoute route("https://" + std::string(Host) + std::string(Path), Method, Body);
    THTTPAnswer answer;
    do {
        route.Apply(curl);
        Transfer(answer);
    } while (route.Follow(curl, answer));
    return answer;
}

namespace {

// Runs the multi handle once and hands each finished transfer to `OnDone(handle, result)`; throws
// when libcurl cannot go on at all (out of memory).
template <class TOnDone> void RunMulti(CURLM* Multi, TOnDone&& OnDone) {
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(Multi, &running); performed != CURLM_OK)
        throw std::runtime_error(std::string("libcurl failed to run the requests: ") +
                                 curl_multi_strerror(performed));
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(Multi, &queued))
        if (message->msg == CURLMSG_DONE)
            OnDone(message->easy_handle, message->data.result);
}

// Waits for the sockets of the transfers under way, or for libcurl's next time-out.
void WaitMulti(CURLM* Multi) {
    curl_multi_poll(Multi, nullptr, 0, 1000, nullptr);
}

// Takes the handles it was given out of the multi handle when it goes, as libcurl asks before
// either is cleaned up, also when an exception ends the transfers.
class TInMulti {
public:
    explicit TInMulti(CURLM* Multi) : FMulti(Multi) {}
    TInMulti(const TInMulti&) = delete;
    TInMulti& operator=(const TInMulti&) = delete;
    ~TInMulti() {
        for (CURL* curl : FAdded)
            curl_multi_remove_handle(FMulti, curl);
    }

    CURLMcode Add(CURL* Curl) {
        const CURLMcode added = curl_multi_add_handle(FMulti, Curl);
        if (added == CURLM_OK)
            FAdded.push_back(Curl);
        return added;
    }
    void Remove(CURL* Curl) {
        curl_multi_remove_handle(FMulti, Curl);
        FAdded.erase(std::find(FAdded.begin(), FAdded.end(), Curl));
    }

private:
    CURLM* FMulti;
    std::vector<CURL*> FAdded;
};

// One connection of GetEach: its handle and the request it carries, if any.
struct TSlot {
    TEasy* Easy = nullptr;
    // The copies of the client's handle; the first slot uses the handle itself.
    std::unique_ptr<TEasy> Own;
    std::optional<TRequestRoute> Route;
    std::size_t Index = 0;
    THTTPAnswer Answer;
    // A copy opens its own connection for its first request: left to itself, libcurl at times
    // queues the copies behind the one connection already open, one request after the other.
    bool Fresh = false;
};

} // namespace

void THTTPClient::GetEach(std::string_view Host, std::string_view HostSetting,
                          const std::vector<std::string>& Paths, std::size_t Connections,
                          const std::function<bool(THTTPAnswer&)>& OnAnswer) {
    if (std::optional<THTTPAnswer> refused = CannotSend(Host, HostSetting)) {
        for (std::size_t i = 0; i < Paths.size(); ++i) {
            THTTPAnswer answer = *refused;
            if (!OnAnswer(answer))
                return;
        }
        return;
    }
    CURLM* multi = FHandle->Multi.get();
    // Declared before the guard, so the guard takes their handles out of the multi handle before
    // they go.
    std::vector<std::unique_ptr<TSlot>> slots;
    TInMulti inMulti(multi);
    // The first slot is the client's own handle, which takes the connection kept alive; the others
    // are copies with the same options, sharing the cookies through the share and the connections
    // through the multi handle.
    Connections = std::clamp<std::size_t>(Connections, 1, std::max<std::size_t>(Paths.size(), 1));
    for (std::size_t i = 0; i < Connections; ++i) {
        auto slot = std::make_unique<TSlot>();
        if (i == 0) {
            slot->Easy = &FHandle->Easy;
        } else {
            slot->Own = std::make_unique<TEasy>();
            slot->Own->Curl.reset(curl_easy_duphandle(FHandle->Easy.Curl.get()));
            // Without a copy the requests make do with fewer connections.
            if (!slot->Own->Curl || !slot->Own->Bind() ||
                curl_easy_setopt(slot->Own->Curl.get(), CURLOPT_SHARE, FHandle->Share.get()) != CURLE_OK)
                break;
            slot->Fresh = true;
            slot->Easy = slot->Own.get();
        }
        slots.push_back(std::move(slot));
    }
    // Answers that came before those ahead of them wait here, bounded in number and, as far as a
    // single answer allows, in bytes.
    const std::size_t window = 16 * slots.size();
    std::map<std::size_t, THTTPAnswer> waiting;
    std::size_t waitingBytes = 0;
    std::size_t nextToSend = 0;
    std::size_t nextToHand = 0;
    const auto park = [&](TSlot& Slot) {
        waitingBytes += Slot.Answer.Body.size();
        waiting.emplace(Slot.Index, std::move(Slot.Answer));
        Slot.Route.reset();
    };
    const auto start = [&](TSlot& Slot) {
        CURL* curl = Slot.Easy->Curl.get();
        Slot.Route->Apply(curl);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, Slot.Fresh ? 1L : 0L);
        Slot.Fresh = false;
        Slot.Easy->Begin(Slot.Answer);
        if (const CURLMcode added = inMulti.Add(curl); added != CURLM_OK) {
            Slot.Easy->Finish(CURLE_FAILED_INIT);
            Slot.Answer.TransportError = curl_multi_strerror(added);
            park(Slot);
        }
    };
    // Sends a request on every free connection and collects what has come in meanwhile; true when
    // an answer was parked, so that its connection is free again.
    const auto sendAndCollect = [&] {
        const std::size_t parkedBefore = waiting.size();
        for (const auto& slot : slots) {
            if (slot->Route || nextToSend == Paths.size() || nextToSend >= nextToHand + window ||
                waitingBytes > MaxAnswerBytes)
                continue;
            slot->Index = nextToSend;
            slot->Route.emplace("https://" + std::string(Host) + Paths[nextToSend], "GET",
                                std::string_view());
            ++nextToSend;
            start(*slot);
        }
        RunMulti(multi, [&](CURL* Curl, CURLcode Result) {
            const auto done = std::find_if(slots.begin(), slots.end(),
                                           [&](const auto& Slot) { return Slot->Easy->Curl.get() == Curl; });
            if (done == slots.end())
                return;
            TSlot& slot = **done;
            inMulti.Remove(Curl);
            slot.Easy->Finish(Result);
            if (slot.Route->Follow(Curl, slot.Answer)) {
                start(slot);
                return;
            }
            park(slot);
        });
        return waiting.size() != parkedBefore;
    };
    while (nextToHand < Paths.size()) {
        // Every free connection carries its next request before an answer is handed on, so the
        // service works on those while the caller reads the answer: handing on first would leave it
        // idle meanwhile and make the two take turns.
        while (sendAndCollect()) {
        }
        const auto next = waiting.find(nextToHand);
        if (next == waiting.end()) {
            WaitMulti(multi);
            continue;
        }
        THTTPAnswer answer = std::move(next->second);
        waitingBytes -= answer.Body.size();
        waiting.erase(next);
        ++nextToHand;
        if (!OnAnswer(answer))
            return;
    }
}

void THTTPClient::UseForWebDAV(std::string_view Section, std::string_view User, std::string_view Password) {
    FHandle->CASection = Section;
    if (!FHandle->Easy.Curl)
        return;
    THandle& h = *FHandle;
    h.Set(CURLOPT_PROTOCOLS_STR, "http,https", "PROTOCOLS_STR");
    if (User.empty())
        return;
    const std::string userText(User);
    const std::string passwordText(Password);
    h.Set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), "HTTPAUTH");
    h.Set(CURLOPT_USERNAME, userText.c_str(), "USERNAME");
    h.Set(CURLOPT_PASSWORD, passwordText.c_str(), "PASSWORD");
}

THTTPAnswer THTTPClient::Send(const THTTPRequest& Request) {
    THTTPAnswer answer;
    CURL* curl = FHandle->Easy.Curl.get();
    if (!curl) {
        answer.TransportError = "The HTTPS client could not be made (curl_easy_init failed)";
        return answer;
    }
    std::unique_ptr<curl_slist, TSListDeleter> headers;
    // No "Expect: 100-continue" wait before larger bodies.
    AppendHeader(headers, "Expect:");
    for (const std::string& line : Request.Headers)
        AppendHeader(headers, line);
    const std::string url(Request.URL);
    const std::string method(Request.Method);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TotalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (Request.Body.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, Request.Body.data());
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    FHandle->RequestHeaders = std::move(headers);
    Transfer(answer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, FHandle->Headers.get());
    FHandle->RequestHeaders.reset();
    return answer;
}

void THTTPClient::Transfer(THTTPAnswer& Answer) {
    TEasy& easy = FHandle->Easy;
    CURL* curl = easy.Curl.get();
    easy.Begin(Answer);
    // Through the client's multi handle, whose connections GetEach uses as well.
    TInMulti inMulti(FHandle->Multi.get());
    if (const CURLMcode added = inMulti.Add(curl); added != CURLM_OK) {
        easy.Finish(CURLE_FAILED_INIT);
        Answer.TransportError = curl_multi_strerror(added);
        return;
    }
    std::optional<CURLcode> outcome;
    while (!outcome) {
        RunMulti(FHandle->Multi.get(), [&](CURL* Done, CURLcode Result) {
            if (Done == curl)
                outcome = Result;
        });
        if (!outcome)
            WaitMulti(FHandle->Multi.get());
    }
    inMulti.Remove(curl);
    easy.Finish(*outcome);
}

} // namespace kelvora
