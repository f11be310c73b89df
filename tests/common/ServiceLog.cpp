/*
 * Reads the service's log file back as message lines and sends a single GET to the command server.
 */
#include "common/ServiceLog.h"

#include "common/RawHttp.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <chrono>

namespace kelvora::test {

std::vector<std::string> LogMessages() {
    std::vector<std::string> lines;
    const std::string text = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : std::string();
    // Lines end in CRLF, and text after the last CRLF is skipped. If the six characters after the
    // first 19 are " ->   ", the first 25 characters are cut off. Other lines are kept whole.
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.compare(start + 19, 6, " ->   ") == 0 ? text.substr(start + 25, end - start - 25)
                                                                   : text.substr(start, end - start));
    return lines;
}

std::string CommandAnswer(std::uint16_t Port, const std::string& Target) {
    TRawConnection connection("127.0.0.1", Port);
    connection.Send("GET " + Target + " HTTP/1.1\r\nHost: kelvora\r\n\r\n");
    // Long time-out, since the answer ends only when the command does.
    return connection.ReadToClose(std::chrono::seconds(100));
}

} // namespace kelvora::test
