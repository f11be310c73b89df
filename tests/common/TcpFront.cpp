#include "common/TcpFront.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvora::test {

namespace {

bool SendAll(int Socket, const std::string& Bytes) {
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = ::send(Socket, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N <= 0)
            return false;
        Done += static_cast<std::size_t>(N);
    }
    return true;
}

// Waits for data up to 100 ms at a time so that the front can stop; false at the end of the stream.
bool ReadSome(int Socket, std::string& Into, const std::atomic<bool>& Stop) {
    while (!Stop) {
        pollfd P{Socket, POLLIN, 0};
        const int Ready = ::poll(&P, 1, 100);
        if (Ready < 0 && errno != EINTR)
            return false;
        if (Ready <= 0)
            continue;
        char Buffer[16384];
        const ssize_t N = ::recv(Socket, Buffer, sizeof Buffer, 0);
        if (N <= 0)
            return false;
        Into.append(Buffer, static_cast<std::size_t>(N));
        return true;
    }
    return false;
}

// Takes one complete request off the front of `Buffer`; false while it is incomplete.
bool TakeRequest(std::string& Buffer, FrontRequest& Request) {
    const std::size_t End = Buffer.find("\r\n\r\n");
    if (End == std::string::npos)
        return false;
    const std::string Head = Buffer.substr(0, End);
    FrontRequest Parsed;
    std::size_t Length = 0;
    std::size_t Start = 0;
    bool First = true;
    while (Start <= Head.size()) {
        std::size_t Stop = Head.find("\r\n", Start);
        if (Stop == std::string::npos)
            Stop = Head.size();
        const std::string Line = Head.substr(Start, Stop - Start);
        if (First) {
            const std::size_t Space = Line.find(' ');
            Parsed.Method = Line.substr(0, Space);
            Parsed.Target = Line.substr(Space + 1, Line.rfind(' ') - Space - 1);
            First = false;
        } else {
            Parsed.HeaderLines.push_back(Line);
            if (strncasecmp(Line.c_str(), "content-length:", 15) == 0)
                Length = std::stoul(Line.substr(15));
        }
        Start = Stop + 2;
    }
    if (Buffer.size() < End + 4 + Length)
        return false;
    Parsed.Body = Buffer.substr(End + 4, Length);
    Buffer.erase(0, End + 4 + Length);
    Request = std::move(Parsed);
    return true;
}

} // namespace

std::string FrontRequest::Header(const std::string& Name) const {
    for (const std::string& Line : HeaderLines) {
        const std::size_t Colon = Line.find(':');
        if (Colon == Name.size() && strncasecmp(Line.c_str(), Name.c_str(), Name.size()) == 0) {
            std::size_t Value = Colon + 1;
            while (Value < Line.size() && Line[Value] == ' ')
                ++Value;
            return Line.substr(Value);
        }
    }
    return {};
}

std::string HttpAnswer(const std::string& StatusLine, const std::string& ContentType, const std::string& Body,
                       const std::vector<std::string>& ExtraHeaders) {
    std::string Answer = StatusLine + "\r\nContent-Type: " + ContentType +
                         "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n";
    for (const std::string& Line : ExtraHeaders)
        Answer += Line + "\r\n";
    return Answer + "\r\n" + Body;
}

TcpFront::TcpFront(int TargetPort, std::string Address)
    : FTargetPort(TargetPort), FAddress(std::move(Address)) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, FAddress.c_str(), &Addr.sin_addr);
    socklen_t Length = sizeof Addr;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 ||
        ::listen(FListener, 64) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Addr), &Length) != 0)
        throw std::runtime_error("the TCP front cannot listen on " + FAddress);
    FPort = ntohs(Addr.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
}

TcpFront::~TcpFront() {
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    FAcceptor.join();
    for (std::thread& Thread : FThreads)
        Thread.join();
    ::close(FListener);
}

std::string TcpFront::Origin(const std::string& Scheme) const {
    return Scheme + "://" + FAddress + ":" + std::to_string(FPort);
}

void TcpFront::SetMode(Mode NewMode, Handler Answer) {
    std::lock_guard Lock(FLock);
    FMode = NewMode;
    FHandler = std::move(Answer);
}

std::vector<std::string> TcpFront::RequestLines() {
    std::lock_guard Lock(FLock);
    std::vector<std::string> Lines;
    for (const FrontRequest& Request : FRequests)
        Lines.push_back(Request.Method + " " + Request.Target);
    return Lines;
}

std::vector<FrontRequest> TcpFront::Requests() {
    std::lock_guard Lock(FLock);
    return FRequests;
}

void TcpFront::ClearRecord() {
    std::lock_guard Lock(FLock);
    FRequests.clear();
    FConnections = 0;
}

void TcpFront::Record(const FrontRequest& Request) {
    std::lock_guard Lock(FLock);
    FRequests.push_back(Request);
}

void TcpFront::Accept() {
    while (!FStop) {
        pollfd P{FListener, POLLIN, 0};
        if (::poll(&P, 1, 100) <= 0)
            continue;
        const int Client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (Client < 0)
            continue;
        ++FConnections;
        std::lock_guard Lock(FLock);
        FThreads.emplace_back([this, Client] { Serve(Client); });
    }
}

void TcpFront::Serve(int Client) {
    Mode Current;
    Handler Answer;
    {
        std::lock_guard Lock(FLock);
        Current = FMode;
        Answer = FHandler;
    }
    std::string Buffer;
    if (Current == Mode::Stall) {
        while (ReadSome(Client, Buffer, FStop)) {
        }
    } else if (Current == Mode::Drop) {
        ReadSome(Client, Buffer, FStop);
    } else if (Current == Mode::Answer) {
        while (ReadSome(Client, Buffer, FStop)) {
            FrontRequest Request;
            while (TakeRequest(Buffer, Request)) {
                Record(Request);
                if (!SendAll(Client, Answer(Request)))
                    break;
            }
        }
    } else {
        const int Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Addr{};
        Addr.sin_family = AF_INET;
        Addr.sin_port = htons(static_cast<std::uint16_t>(FTargetPort));
        Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(Server, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0) {
            std::thread Back([this, Server, Client] { Pipe(Server, Client, false); });
            Pipe(Client, Server, true);
            Back.join();
        }
        ::close(Server);
    }
    ::close(Client);
}

void TcpFront::Pipe(int From, int To, bool RecordRequests) {
    std::string Buffer;
    std::string Pending;
    while (ReadSome(From, Buffer, FStop)) {
        if (!SendAll(To, Buffer))
            break;
        if (RecordRequests) {
            Pending += Buffer;
            FrontRequest Request;
            while (TakeRequest(Pending, Request))
                Record(Request);
            // TLS bytes never form a request; they are not kept.
            if (Pending.size() > (1u << 20) ||
                (!Pending.empty() && !std::isupper(static_cast<unsigned char>(Pending[0]))))
                Pending.clear();
        }
        Buffer.clear();
    }
    ::shutdown(To, SHUT_WR);
}

} // namespace kelvora::test
