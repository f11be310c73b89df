// The WebDAV multistatus reader on arbitrary answers and content types.
#include "caldav/DAVXML.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdexcept>

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    FuzzedDataProvider in(Data, Size);
    static const char* const types[] = {"application/xml; charset=utf-8", "text/xml", "text/html", ""};
    const std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
    const std::string contentType = pick < 4 ? types[pick] : in.ConsumeRandomLengthString(40);
    const std::string body = in.ConsumeRemainingBytesAsString();
    try {
        const TMultiStatus status = ParseMultiStatus(body, contentType);
        for (const TDAVResponse& response : status.Responses)
            if (response.Status < 0 || response.Status > 999)
                fuzz::Violated("a status outside 0..999");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
