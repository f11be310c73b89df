#include "cloud/HTTPClient.h"

#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace kelvora {

namespace {

constexpr long ConnectTimeoutMs = 15000;
// Less than one byte per second for this long ends a request: the read time-out.
constexpr long StallSeconds = 30;
constexpr long MaxRedirects = 14;

void InitCurlOnce() {
    // curl_global_init is not thread-safe; a function-local static runs it exactly once.
    static const CURLcode Init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)Init;
}

struct TCurlDeleter {
    void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
};

struct TSListDeleter {
    void operator()(curl_slist* List) const { curl_slist_free_all(List); }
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
    std::unique_ptr<CURL, TCurlDeleter> Curl;
    std::unique_ptr<curl_slist, TSListDeleter> Headers;
    std::string ClientID;
    std::string CAFile;
    // The settings section that names CAFile, for the messages about it.
    std::string CASection = "Cloud";
    // The lines of the request under way when it brings its own (Send).
    std::unique_ptr<curl_slist, TSListDeleter> RequestHeaders;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    THTTPAnswer* Answer = nullptr;
    bool TooLarge = false;

    static std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User) {
        auto* Self = static_cast<THandle*>(User);
        const std::size_t Bytes = Size * Count;
        std::string_view Line(Data, Bytes);
        // Every "HTTP/" line starts a new answer (a redirect or an interim 1xx), so the line kept
        // at the end is the final answer's.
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
    InitCurlOnce();
    FHandle->ClientID = Config.ClientID;
    FHandle->CAFile = Config.CAFile;
    FHandle->Curl.reset(curl_easy_init());
    CURL* Curl = FHandle->Curl.get();
    if (!Curl)
        return;
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, FHandle->ErrorBuffer);
    curl_easy_setopt(Curl, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
    curl_easy_setopt(Curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(Curl, CURLOPT_LOW_SPEED_TIME, StallSeconds);
    curl_easy_setopt(Curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Curl, CURLOPT_MAXREDIRS, MaxRedirects);
    // Only HTTPS, also after a redirect, so the access token never travels in the clear.
    curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(Curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // An empty file name switches the cookie engine on without reading any file.
    curl_easy_setopt(Curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(Curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxAnswerBytes));
    curl_easy_setopt(Curl, CURLOPT_HEADERFUNCTION, &THandle::OnHeader);
    curl_easy_setopt(Curl, CURLOPT_HEADERDATA, FHandle.get());
    curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, &THandle::OnBody);
    curl_easy_setopt(Curl, CURLOPT_WRITEDATA, FHandle.get());
    SetToken(Token);
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::InitSSL() {
    if (!FHandle->Curl)
        throw std::runtime_error("The HTTPS client could not be made (curl_easy_init failed)");
    const curl_version_info_data* Info = curl_version_info(CURLVERSION_NOW);
    if (!Info || !(Info->features & CURL_VERSION_SSL))
        throw std::runtime_error("libcurl was built without TLS support");
    CURL* Curl = FHandle->Curl.get();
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
    curl_easy_setopt(Curl, CURLOPT_CAINFO, CAFile.c_str());
    curl_easy_setopt(Curl, CURLOPT_CAPATH, nullptr);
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
        "X-Access-Token: " + std::string(Token),
        "X-Client-ID: " + FHandle->ClientID,
        // No "Expect: 100-continue" wait before larger bodies.
        "Expect:",
    };
    for (const std::string& Line : Lines)
        AppendHeader(Headers, Line);
    curl_easy_setopt(FHandle->Curl.get(), CURLOPT_HTTPHEADER, Headers.get());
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
    const std::string URL = "https://" + std::string(Host) + std::string(Path);
    curl_easy_setopt(Curl, CURLOPT_URL, URL.c_str());
    const bool HasBody = Method == "POST" || Method == "PATCH";
    if (HasBody) {
        curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
        // Never a null pointer: that would make curl read the body from a callback.
        curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Body.empty() ? "" : Body.data());
    } else {
        curl_easy_setopt(Curl, CURLOPT_HTTPGET, 1L);
    }
    const std::string Custom(Method == "PATCH" || Method == "DELETE" ? Method : std::string_view());
    curl_easy_setopt(Curl, CURLOPT_CUSTOMREQUEST, Custom.empty() ? nullptr : Custom.c_str());
    // A PATCH keeps its method and body across every redirect; a POST becomes a GET on 301 to 303
    // as browsers do, and keeps both on 307 and 308.
    curl_easy_setopt(Curl, CURLOPT_POSTREDIR,
                     Method == "PATCH" ? static_cast<long>(CURL_REDIR_POST_ALL) : 0L);

    Transfer(Answer);
    return Answer;
}

void THTTPClient::UseForWebDAV(std::string_view Section, std::string_view User, std::string_view Password) {
    FHandle->CASection = Section;
    CURL* Curl = FHandle->Curl.get();
    if (!Curl)
        return;
    curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (User.empty())
        return;
    const std::string UserText(User);
    const std::string PasswordText(Password);
    curl_easy_setopt(Curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(Curl, CURLOPT_USERNAME, UserText.c_str());
    curl_easy_setopt(Curl, CURLOPT_PASSWORD, PasswordText.c_str());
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
