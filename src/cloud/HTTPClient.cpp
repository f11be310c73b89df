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
    static const CURLcode Init = curl_global_init(CURL_GLOBAL_DEFAULT);
    return Init;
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
    curl_slist* Grown = curl_slist_append(Headers.get(), Line.c_str());
    if (!Grown)
        throw std::bad_alloc();
    Headers.release();
    Headers.reset(Grown);
}

std::string TooLargeMessage() {
    return "The answer is larger than " + std::to_string(MaxAnswerBytes / (1024 * 1024)) +
           " MiB and was refused";
}

// Scheme, host and port of an address, the port filled in when the address has none.
std::optional<std::string> OriginOf(const std::string& URL) {
    const std::unique_ptr<CURLU, TUrlDeleter> Parsed(curl_url());
    if (!Parsed || curl_url_set(Parsed.get(), CURLUPART_URL, URL.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::string Origin;
    for (const CURLUPart Part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* Text = nullptr;
        if (curl_url_get(Parsed.get(), Part, &Text, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return std::nullopt;
        Origin += LowerAscii(Text);
        Origin += '|';
        curl_free(Text);
    }
    return Origin;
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
        auto* Self = static_cast<TEasy*>(User);
        const std::size_t Bytes = Size * Count;
        std::string_view Line(Data, Bytes);
        // Every "HTTP/" line starts a new answer (an interim 1xx), so the line and the fields kept at
        // the end are the final answer's.
        while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
            Line.remove_suffix(1);
        if (Line.starts_with("HTTP/")) {
            Self->Answer->StatusLine.assign(Line);
            Self->Answer->Headers.clear();
        } else if (const std::size_t Colon = Line.find(':'); Colon != std::string_view::npos) {
            std::string_view Value = Line.substr(Colon + 1);
            while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t'))
                Value.remove_prefix(1);
            while (!Value.empty() && (Value.back() == ' ' || Value.back() == '\t'))
                Value.remove_suffix(1);
            Self->Answer->Headers.emplace_back(Line.substr(0, Colon), Value);
        }
        return Bytes;
    }

    static std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto* Self = static_cast<TEasy*>(User);
        const std::size_t Bytes = Size * Count;
        if (Self->Answer->Body.size() + Bytes > MaxAnswerBytes) {
            Self->TooLarge = true;
            return 0;
        }
        Self->Answer->Body.append(Data, Bytes);
        return Bytes;
    }

    // Points the callbacks and the error buffer at this object; false when libcurl refused.
    bool Bind() {
        CURL* C = Curl.get();
        return curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrorBuffer) == CURLE_OK &&
               curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, &TEasy::OnHeader) == CURLE_OK &&
               curl_easy_setopt(C, CURLOPT_HEADERDATA, this) == CURLE_OK &&
               curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &TEasy::OnBody) == CURLE_OK &&
               curl_easy_setopt(C, CURLOPT_WRITEDATA, this) == CURLE_OK;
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
        THTTPAnswer& Out = *Answer;
        Answer = nullptr;
        long Status = 0;
        curl_easy_getinfo(Curl.get(), CURLINFO_RESPONSE_CODE, &Status);
        Out.StatusCode = static_cast<std::int32_t>(Status);
        if (Result == CURLE_OK && Status != 0) {
            Out.Complete = true;
        } else if (TooLarge || Result == CURLE_FILESIZE_EXCEEDED) {
            Out.TransportError = TooLargeMessage();
        } else if (Result != CURLE_OK) {
            Out.TransportError = ErrorBuffer[0] ? ErrorBuffer : curl_easy_strerror(Result);
        } else {
            Out.TransportError = "The answer had no status line";
        }
        if (!Out.Complete)
            Out.Body.clear();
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

    TRequestRoute(std::string Address, std::string_view aMethod, std::string_view aBody)
        : URL(std::move(Address)), Origin(OriginOf(URL)), Method(aMethod), Body(aBody),
          Start(std::chrono::steady_clock::now()) {}

    // Sets the handle up for the next hop; the time-out covers the request with all its redirects.
    void Apply(CURL* Curl) {
        const long ElapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
                .count());
        curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, std::max(1L, TotalTimeoutMs - ElapsedMs));
        curl_easy_setopt(Curl, CURLOPT_URL, URL.c_str());
        if (Method == "POST" || Method == "PATCH") {
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
            // Never a null pointer: that would make curl read the body from a callback.
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.empty() ? "" : Body.data());
        } else {
            curl_easy_setopt(Curl, CURLOPT_HTTPGET, 1L);
        }
        const std::string Custom(Method == "PATCH" || Method == "DELETE" ? Method : std::string_view());
        curl_easy_setopt(Curl, CURLOPT_CUSTOMREQUEST, Custom.empty() ? nullptr : Custom.c_str());
    }

    // After an answer: true, with the route moved on, when its redirect is to be followed.
    bool Follow(CURL* Curl, const THTTPAnswer& Answer) {
        if (!Answer.Complete)
            return false;
        const long Status = Answer.StatusCode;
        char* Location = nullptr;
        curl_easy_getinfo(Curl, CURLINFO_REDIRECT_URL, &Location);
        if (Status < 300 || Status > 399 || !Location || Redirects == MaxRedirects || !Origin ||
            OriginOf(Location) != Origin)
            return false;
        URL = Location;
        ++Redirects;
        // As browsers do: a POST becomes a GET without its body on 301 to 303 and keeps both on
        // 307 and 308; a PATCH or DELETE keeps its method (and body) on every redirect.
        if (Method == "POST" && Status >= 301 && Status <= 303) {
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
        const CURLcode Result = curl_easy_setopt(Easy.Curl.get(), Option, Value);
        if (Result != CURLE_OK && SetupError.empty())
            SetupError =
                std::string("libcurl refused the option ") + Name + ": " + curl_easy_strerror(Result);
    }
};

THTTPClient::THTTPClient(const TCloudSettings& Config, std::string_view Token)
    : FHandle(std::make_unique<THandle>()) {
    if (const CURLcode Init = InitCurlOnce(); Init != CURLE_OK) {
        FHandle->SetupError = std::string("libcurl could not be initialised: ") + curl_easy_strerror(Init);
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
    THandle& H = *FHandle;
    for (const curl_lock_data Data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
        if (curl_share_setopt(H.Share.get(), CURLSHOPT_SHARE, Data) != CURLSHE_OK && H.SetupError.empty())
            H.SetupError = "libcurl refused to share the data of one client between its connections";
    H.Set(CURLOPT_SHARE, H.Share.get(), "SHARE");
    if (!H.Easy.Bind() && H.SetupError.empty())
        H.SetupError = "libcurl refused the callbacks of the HTTPS client";
    H.Set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
    H.Set(CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs, "CONNECTTIMEOUT_MS");
    H.Set(CURLOPT_LOW_SPEED_LIMIT, 1L, "LOW_SPEED_LIMIT");
    H.Set(CURLOPT_LOW_SPEED_TIME, StallSeconds, "LOW_SPEED_TIME");
    H.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP_VERSION");
    // Only HTTPS, so the access token never travels in the clear. Redirects are followed by
    // TRequestRoute, which knows where the token may go.
    H.Set(CURLOPT_PROTOCOLS_STR, "https", "PROTOCOLS_STR");
    H.Set(CURLOPT_FOLLOWLOCATION, 0L, "FOLLOWLOCATION");
    // The cloud is reached directly: a proxy named in the environment must not see the token and
    // the client secret, and the service's environment is no place for its configuration.
    H.Set(CURLOPT_PROXY, "", "PROXY");
    // An empty file name switches the cookie engine on without reading any file.
    H.Set(CURLOPT_COOKIEFILE, "", "COOKIEFILE");
    H.Set(CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
    H.Set(CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
    H.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxAnswerBytes), "MAXFILESIZE_LARGE");
    SetToken(Token);
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::InitSSL() {
    if (!FHandle->SetupError.empty())
        throw std::runtime_error(FHandle->SetupError);
    if (!FHandle->Easy.Curl)
        throw std::runtime_error("The HTTPS client could not be made (curl_easy_init failed)");
    const curl_version_info_data* Info = curl_version_info(CURLVERSION_NOW);
    if (!Info || !(Info->features & CURL_VERSION_SSL))
        throw std::runtime_error("libcurl was built without TLS support");
    const std::string& CAFile = FHandle->CAFile;
    if (CAFile.empty())
        return;
    const TFileHandle File(::open(CAFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.Valid())
        throw std::runtime_error("Cannot read the CA file \"" + CAFile + "\" (setting CAFile of section \"" +
                                 FHandle->CASection + "\"): " + std::strerror(errno));
    struct stat FileInfo {};
    if (::fstat(File.Get(), &FileInfo) != 0 || !S_ISREG(FileInfo.st_mode))
        throw std::runtime_error("The CA file \"" + CAFile + "\" (setting CAFile of section \"" +
                                 FHandle->CASection + "\") is not a regular file");
    FHandle->Set(CURLOPT_CAINFO, CAFile.c_str(), "CAINFO");
    FHandle->Set(CURLOPT_CAPATH, nullptr, "CAPATH");
    if (!FHandle->SetupError.empty())
        throw std::runtime_error(FHandle->SetupError);
}

void THTTPClient::SetToken(std::string_view Token) {
    if (!FHandle->Easy.Curl)
        return;
    std::unique_ptr<curl_slist, TSListDeleter> Headers;
    const std::string Lines[] = {
        "Accept: application/json; charset=UTF-8",
        // Set by hand, not through CURLOPT_ACCEPT_ENCODING, so that curl decodes nothing.
        "Accept-Encoding: deflate, identity",
        "Content-Type: application/json; charset=UTF-8",
        HeaderLine("X-Access-Token", Token),
        HeaderLine("X-Client-ID", FHandle->ClientID),
        // No "Expect: 100-continue" wait before larger bodies.
        "Expect:",
    };
    for (const std::string& Line : Lines)
        AppendHeader(Headers, Line);
    FHandle->Set(CURLOPT_HTTPHEADER, Headers.get(), "HTTPHEADER");
    FHandle->Headers = std::move(Headers);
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
    THTTPAnswer Answer;
    if (Host.empty())
        Answer.TransportError = "No host to send the request to: the setting " + std::string(HostSetting) +
                                " of section \"Cloud\" is empty";
    else if (!FHandle->Easy.Curl)
        Answer.TransportError = "The HTTPS client could not be made (curl_easy_init failed)";
    else
        return std::nullopt;
    return Answer;
}

THTTPAnswer THTTPClient::Perform(std::string_view Method, std::string_view Host, std::string_view HostSetting,
                                 std::string_view Path, std::string_view Body) {
    if (std::optional<THTTPAnswer> Refused = CannotSend(Host, HostSetting))
        return std::move(*Refused);
    CURL* Curl = FHandle->Easy.Curl.get();
    TRequestRoute Route("https://" + std::string(Host) + std::string(Path), Method, Body);
    THTTPAnswer Answer;
    do {
        Route.Apply(Curl);
        Transfer(Answer);
    } while (Route.Follow(Curl, Answer));
    return Answer;
}

namespace {

// Runs the multi handle once and hands each finished transfer to `OnDone(handle, result)`; throws
// when libcurl cannot go on at all (out of memory).
template <class TOnDone> void RunMulti(CURLM* Multi, TOnDone&& OnDone) {
    int Running = 0;
    if (const CURLMcode Performed = curl_multi_perform(Multi, &Running); Performed != CURLM_OK)
        throw std::runtime_error(std::string("libcurl failed to run the requests: ") +
                                 curl_multi_strerror(Performed));
    int Queued = 0;
    while (const CURLMsg* Message = curl_multi_info_read(Multi, &Queued))
        if (Message->msg == CURLMSG_DONE)
            OnDone(Message->easy_handle, Message->data.result);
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
        for (CURL* Curl : FAdded)
            curl_multi_remove_handle(FMulti, Curl);
    }

    CURLMcode Add(CURL* Curl) {
        const CURLMcode Added = curl_multi_add_handle(FMulti, Curl);
        if (Added == CURLM_OK)
            FAdded.push_back(Curl);
        return Added;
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
    if (std::optional<THTTPAnswer> Refused = CannotSend(Host, HostSetting)) {
        for (std::size_t I = 0; I < Paths.size(); ++I) {
            THTTPAnswer Answer = *Refused;
            if (!OnAnswer(Answer))
                return;
        }
        return;
    }
    CURLM* Multi = FHandle->Multi.get();
    // Declared before the guard, so the guard takes their handles out of the multi handle before
    // they go.
    std::vector<std::unique_ptr<TSlot>> Slots;
    TInMulti InMulti(Multi);
    // The first slot is the client's own handle, which takes the connection kept alive; the others
    // are copies with the same options, sharing the cookies through the share and the connections
    // through the multi handle.
    Connections = std::clamp<std::size_t>(Connections, 1, std::max<std::size_t>(Paths.size(), 1));
    for (std::size_t I = 0; I < Connections; ++I) {
        auto Slot = std::make_unique<TSlot>();
        if (I == 0) {
            Slot->Easy = &FHandle->Easy;
        } else {
            Slot->Own = std::make_unique<TEasy>();
            Slot->Own->Curl.reset(curl_easy_duphandle(FHandle->Easy.Curl.get()));
            // Without a copy the requests make do with fewer connections.
            if (!Slot->Own->Curl || !Slot->Own->Bind() ||
                curl_easy_setopt(Slot->Own->Curl.get(), CURLOPT_SHARE, FHandle->Share.get()) != CURLE_OK)
                break;
            Slot->Fresh = true;
            Slot->Easy = Slot->Own.get();
        }
        Slots.push_back(std::move(Slot));
    }
    // Answers that came before those ahead of them wait here, bounded in number and, as far as a
    // single answer allows, in bytes.
    const std::size_t Window = 16 * Slots.size();
    std::map<std::size_t, THTTPAnswer> Waiting;
    std::size_t WaitingBytes = 0;
    std::size_t NextToSend = 0;
    std::size_t NextToHand = 0;
    const auto Wait = [&](TSlot& Slot) {
        WaitingBytes += Slot.Answer.Body.size();
        Waiting.emplace(Slot.Index, std::move(Slot.Answer));
        Slot.Route.reset();
    };
    const auto Start = [&](TSlot& Slot) {
        CURL* Curl = Slot.Easy->Curl.get();
        Slot.Route->Apply(Curl);
        curl_easy_setopt(Curl, CURLOPT_FRESH_CONNECT, Slot.Fresh ? 1L : 0L);
        Slot.Fresh = false;
        Slot.Easy->Begin(Slot.Answer);
        if (const CURLMcode Added = InMulti.Add(Curl); Added != CURLM_OK) {
            Slot.Easy->Finish(CURLE_FAILED_INIT);
            Slot.Answer.TransportError = curl_multi_strerror(Added);
            Wait(Slot);
        }
    };
    while (true) {
        for (auto Next = Waiting.find(NextToHand); Next != Waiting.end(); Next = Waiting.find(NextToHand)) {
            THTTPAnswer Answer = std::move(Next->second);
            WaitingBytes -= Answer.Body.size();
            Waiting.erase(Next);
            ++NextToHand;
            if (!OnAnswer(Answer))
                return;
        }
        if (NextToHand == Paths.size())
            return;
        for (const auto& Slot : Slots) {
            if (Slot->Route || NextToSend == Paths.size() || NextToSend >= NextToHand + Window ||
                WaitingBytes > MaxAnswerBytes)
                continue;
            Slot->Index = NextToSend;
            Slot->Route.emplace("https://" + std::string(Host) + Paths[NextToSend], "GET",
                                std::string_view());
            ++NextToSend;
            Start(*Slot);
        }
        bool Finished = false;
        RunMulti(Multi, [&](CURL* Curl, CURLcode Result) {
            const auto Done = std::find_if(Slots.begin(), Slots.end(),
                                           [&](const auto& Slot) { return Slot->Easy->Curl.get() == Curl; });
            if (Done == Slots.end())
                return;
            TSlot& Slot = **Done;
            InMulti.Remove(Curl);
            Slot.Easy->Finish(Result);
            if (Slot.Route->Follow(Curl, Slot.Answer)) {
                Start(Slot);
                return;
            }
            Wait(Slot);
            Finished = true;
        });
        // A finished request frees its slot for the next one; an answer that failed to start waits.
        if (!Finished && !Waiting.contains(NextToHand))
            WaitMulti(Multi);
    }
}

void THTTPClient::UseForWebDAV(std::string_view Section, std::string_view User, std::string_view Password) {
    FHandle->CASection = Section;
    if (!FHandle->Easy.Curl)
        return;
    THandle& H = *FHandle;
    H.Set(CURLOPT_PROTOCOLS_STR, "http,https", "PROTOCOLS_STR");
    if (User.empty())
        return;
    const std::string UserText(User);
    const std::string PasswordText(Password);
    H.Set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), "HTTPAUTH");
    H.Set(CURLOPT_USERNAME, UserText.c_str(), "USERNAME");
    H.Set(CURLOPT_PASSWORD, PasswordText.c_str(), "PASSWORD");
}

THTTPAnswer THTTPClient::Send(const THTTPRequest& Request) {
    THTTPAnswer Answer;
    CURL* Curl = FHandle->Easy.Curl.get();
    if (!Curl) {
        Answer.TransportError = "The HTTPS client could not be made (curl_easy_init failed)";
        return Answer;
    }
    std::unique_ptr<curl_slist, TSListDeleter> Headers;
    // No "Expect: 100-continue" wait before larger bodies.
    AppendHeader(Headers, "Expect:");
    for (const std::string& Line : Request.Headers)
        AppendHeader(Headers, Line);
    const std::string URL(Request.URL);
    const std::string Method(Request.Method);
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, TotalTimeoutMs);
    curl_easy_setopt(Curl, CURLOPT_URL, URL.c_str());
    if (Request.Body.empty()) {
        curl_easy_setopt(Curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
        curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Request.Body.data());
    }
    curl_easy_setopt(Curl, CURLOPT_CUSTOMREQUEST, Method == "GET" ? nullptr : Method.c_str());
    curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers.get());
    FHandle->RequestHeaders = std::move(Headers);
    Transfer(Answer);
    curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, FHandle->Headers.get());
    FHandle->RequestHeaders.reset();
    return Answer;
}

void THTTPClient::Transfer(THTTPAnswer& Answer) {
    TEasy& Easy = FHandle->Easy;
    CURL* Curl = Easy.Curl.get();
    Easy.Begin(Answer);
    // Through the client's multi handle, whose connections GetEach uses as well.
    TInMulti InMulti(FHandle->Multi.get());
    if (const CURLMcode Added = InMulti.Add(Curl); Added != CURLM_OK) {
        Easy.Finish(CURLE_FAILED_INIT);
        Answer.TransportError = curl_multi_strerror(Added);
        return;
    }
    std::optional<CURLcode> Outcome;
    while (!Outcome) {
        RunMulti(FHandle->Multi.get(), [&](CURL* Done, CURLcode Result) {
            if (Done == Curl)
                Outcome = Result;
        });
        if (!Outcome)
            WaitMulti(FHandle->Multi.get());
    }
    InMulti.Remove(Curl);
    Easy.Finish(*Outcome);
}

} // namespace kelvora
