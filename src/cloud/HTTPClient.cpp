#include "cloud/HTTPClient.h"

#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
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
    // The header lists are declared before the handle, so that the handle, which points at them,
    // goes first.
    std::unique_ptr<curl_slist, TSListDeleter> Headers;
    // The lines of the request under way when it brings its own (Send).
    std::unique_ptr<curl_slist, TSListDeleter> RequestHeaders;
    std::unique_ptr<CURL, TCurlDeleter> Curl;
    std::string ClientID;
    std::string CAFile;
    // The settings section that names CAFile, for the messages about it.
    std::string CASection = "Cloud";
    // Why the handle is not as it must be; InitSSL reports it.
    std::string SetupError;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    THTTPAnswer* Answer = nullptr;
    bool TooLarge = false;

    template <class TValue> void Set(CURLoption Option, TValue Value, const char* Name) {
        const CURLcode Result = curl_easy_setopt(Curl.get(), Option, Value);
        if (Result != CURLE_OK && SetupError.empty())
            SetupError =
                std::string("libcurl refused the option ") + Name + ": " + curl_easy_strerror(Result);
    }

    static std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto* Self = static_cast<THandle*>(User);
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
        auto* Self = static_cast<THandle*>(User);
        const std::size_t Bytes = Size * Count;
        if (Self->Answer->Body.size() + Bytes > MaxAnswerBytes) {
            Self->TooLarge = true;
            return 0;
        }
        Self->Answer->Body.append(Data, Bytes);
        return Bytes;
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
    FHandle->Curl.reset(curl_easy_init());
    if (!FHandle->Curl)
        return;
    THandle& H = *FHandle;
    H.Set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
    H.Set(CURLOPT_ERRORBUFFER, H.ErrorBuffer, "ERRORBUFFER");
    H.Set(CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs, "CONNECTTIMEOUT_MS");
    H.Set(CURLOPT_LOW_SPEED_LIMIT, 1L, "LOW_SPEED_LIMIT");
    H.Set(CURLOPT_LOW_SPEED_TIME, StallSeconds, "LOW_SPEED_TIME");
    H.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP_VERSION");
    // Only HTTPS, so the access token never travels in the clear. Redirects are followed by
    // Perform itself, which knows where the token may go.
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
    H.Set(CURLOPT_HEADERFUNCTION, &THandle::OnHeader, "HEADERFUNCTION");
    H.Set(CURLOPT_HEADERDATA, FHandle.get(), "HEADERDATA");
    H.Set(CURLOPT_WRITEFUNCTION, &THandle::OnBody, "WRITEFUNCTION");
    H.Set(CURLOPT_WRITEDATA, FHandle.get(), "WRITEDATA");
    SetToken(Token);
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::InitSSL() {
    if (!FHandle->SetupError.empty())
        throw std::runtime_error(FHandle->SetupError);
    if (!FHandle->Curl)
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
    if (!FHandle->Curl)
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

THTTPAnswer THTTPClient::Perform(std::string_view Method, std::string_view Host, std::string_view HostSetting,
                                 std::string_view Path, std::string_view Body) {
    THTTPAnswer Answer;
    if (Host.empty()) {
        Answer.TransportError = "No host to send the request to: the setting " + std::string(HostSetting) +
                                " of section \"Cloud\" is empty";
        return Answer;
    }
    CURL* Curl = FHandle->Curl.get();
    if (!Curl) {
        Answer.TransportError = "The HTTPS client could not be made (curl_easy_init failed)";
        return Answer;
    }
    std::string URL = "https://" + std::string(Host) + std::string(Path);
    // The token, the client id and the bodies (the client secret among them) go only where the
    // request was meant to go: a redirect elsewhere is not followed, and its answer is the last.
    const std::optional<std::string> Origin = OriginOf(URL);
    std::string_view CurrentMethod = Method;
    const auto Start = std::chrono::steady_clock::now();
    for (int Redirects = 0;; ++Redirects) {
        const long ElapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
                .count());
        curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, std::max(1L, TotalTimeoutMs - ElapsedMs));
        curl_easy_setopt(Curl, CURLOPT_URL, URL.c_str());
        if (CurrentMethod == "POST" || CurrentMethod == "PATCH") {
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
            // Never a null pointer: that would make curl read the body from a callback.
            curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.empty() ? "" : Body.data());
        } else {
            curl_easy_setopt(Curl, CURLOPT_HTTPGET, 1L);
        }
        const std::string Custom(CurrentMethod == "PATCH" || CurrentMethod == "DELETE" ? CurrentMethod
                                                                                       : std::string_view());
        curl_easy_setopt(Curl, CURLOPT_CUSTOMREQUEST, Custom.empty() ? nullptr : Custom.c_str());

        Answer = THTTPAnswer();
        Transfer(Answer);
        if (!Answer.Complete)
            return Answer;
        const long Status = Answer.StatusCode;
        char* Location = nullptr;
        curl_easy_getinfo(Curl, CURLINFO_REDIRECT_URL, &Location);
        if (Status < 300 || Status > 399 || !Location || Redirects == MaxRedirects || !Origin ||
            OriginOf(Location) != Origin)
            return Answer;
        URL = Location;
        // As browsers do: a POST becomes a GET without its body on 301 to 303 and keeps both on
        // 307 and 308; a PATCH or DELETE keeps its method (and body) on every redirect.
        if (CurrentMethod == "POST" && Status >= 301 && Status <= 303) {
            CurrentMethod = "GET";
            Body = {};
        }
    }
}

void THTTPClient::UseForWebDAV(std::string_view Section, std::string_view User, std::string_view Password) {
    FHandle->CASection = Section;
    if (!FHandle->Curl)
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
    CURL* Curl = FHandle->Curl.get();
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
    CURL* Curl = FHandle->Curl.get();
    FHandle->Answer = &Answer;
    FHandle->TooLarge = false;
    FHandle->ErrorBuffer[0] = '\0';
    const CURLcode Result = curl_easy_perform(Curl);
    FHandle->Answer = nullptr;

    long Status = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
    Answer.StatusCode = static_cast<std::int32_t>(Status);
    if (Result == CURLE_OK && Status != 0) {
        Answer.Complete = true;
    } else if (FHandle->TooLarge || Result == CURLE_FILESIZE_EXCEEDED) {
        Answer.TransportError = TooLargeMessage();
    } else if (Result != CURLE_OK) {
        Answer.TransportError = FHandle->ErrorBuffer[0] ? FHandle->ErrorBuffer : curl_easy_strerror(Result);
    } else {
        Answer.TransportError = "The answer had no status line";
    }
    if (!Answer.Complete)
        Answer.Body.clear();
}

} // namespace kelvora
