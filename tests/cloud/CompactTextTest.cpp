#include "cloud/CompactText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace kelvora {
namespace {

// Every length where the stored length needs another byte, and bytes a C string would cut short.
TEST(CompactText, KeepsEveryTextByteForByte) {
    for (const std::string& text :
         {std::string(), std::string("a"), std::string(127, 'x'), std::string(128, 'y'),
          std::string(16383, 'z'), std::string(16384, 'w'), std::string(300000, 'v'),
          std::string("nul\0inside", 10), std::string("\xC3\x84rger \xF0\x9F\x8E\x89 \xFF")}) {
        SCOPED_TRACE(text.size());
        const TCompactText compact(text);
        EXPECT_EQ(compact.View(), text);
        EXPECT_EQ(compact.Size(), text.size());
        EXPECT_EQ(compact.Empty(), text.empty());
        EXPECT_EQ(compact.Str(), text);
        std::ostringstream printed;
        printed << compact;
        EXPECT_EQ(printed.str(), text);
    }
}

TEST(CompactText, CopiesAreIndependentAndAssignmentsReplace) {
    TCompactText original("Buy milk");
    TCompactText copy = original;
    copy = "Buy oat milk";
    EXPECT_EQ(original, "Buy milk");
    EXPECT_EQ(copy, std::string("Buy oat milk"));

    original = original; // a self-assignment keeps the text
    EXPECT_EQ(original, "Buy milk");

    TCompactText moved = std::move(copy);
    EXPECT_EQ(moved, "Buy oat milk");

    moved = std::string(200, 'q');
    EXPECT_EQ(moved.Size(), 200u);
    moved = "";
    EXPECT_TRUE(moved.Empty());
    EXPECT_EQ(moved, TCompactText());
    EXPECT_NE(original, TCompactText("Buy milk "));
}

} // namespace
} // namespace kelvora
