#include "caldav/DAVXML.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::test {
namespace {

std::string OneResponse(const std::string& StatusLine) {
    return "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/cal/u/t/gone.ics</d:href><d:status>" +
           StatusLine + "</d:status></d:response></d:multistatus>";
}

// A response's status is the three-digit code after the protocol, or 0 (none): a longer number
// must not pass for a code (1404 is no 404, and past the range of int it overflowed).
TEST(DAVXML, AResponseStatusIsAThreeDigitCodeOrNone) {
    const struct {
        const char* Line;
        int Status;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.1 507 Insufficient Storage", 507},
        {"HTTP/1.1 200", 200},
        // The fuzzer's finding.
        {"HTTP/0. 1404 Not Found", 0},
        {"HTTP/1.1 99999999999999999999 Not Found", 0},
        {"HTTP/1.1 40 Short", 0},
        {"HTTP/1.1 -40 Negative", 0},
        {"HTTP/1.1 +40 Signed", 0},
        {"HTTP/1.1 099 Low", 0},
        {"HTTP/1.1 404x", 0},
        {"no-code", 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Line);
        const TMultiStatus status =
            ParseMultiStatus(OneResponse(testCase.Line), "application/xml; charset=utf-8");
        ASSERT_EQ(status.Responses.size(), 1u);
        EXPECT_EQ(status.Responses[0].Status, testCase.Status);
        EXPECT_EQ(status.Responses[0].StatusLine, testCase.Line);
    }
}

} // namespace
} // namespace kelvora::test
