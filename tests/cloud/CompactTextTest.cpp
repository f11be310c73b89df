#include "cloud/CompactText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Texts packed into shared blocks read back as they went in, empty ones included, whatever order the
// texts and their copies go in: each block lives as long as any text in it (ASan sees a block freed
// early or never).
TEST(CompactText, PackedTextsOutliveTheirNeighboursAndCopies) {
    const std::vector<std::string> texts = {"Buy milk",
                                            "",
                                            std::string(127, 'x'),
                                            std::string(128, 'y'),
                                            std::string("nul\0inside", 10),
                                            "",
                                            std::string(16384, 'w'),
                                            "\xC3\x84rger"};
    for (const bool dropFromTheFront : {true, false}) {
        std::vector<TCompactText> packed = TCompactText::Pack(texts);
        ASSERT_EQ(packed.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(packed[i].View(), texts[i]) << i;
            EXPECT_EQ(packed[i].Empty(), texts[i].empty()) << i;
        }
        // One copy survives all the others; an edit replaces a text without touching its neighbours.
        TCompactText kept = packed[3];
        std::vector<std::string> expected = texts;
        packed[0] = expected[0] = "Buy oat milk";
        while (!packed.empty()) {
            if (dropFromTheFront) {
                packed.erase(packed.begin());
                expected.erase(expected.begin());
            } else {
                packed.pop_back();
                expected.pop_back();
            }
            for (std::size_t i = 0; i < packed.size(); ++i)
                EXPECT_EQ(packed[i].View(), expected[i]);
        }
        EXPECT_EQ(kept.View(), texts[3]);
    }
    EXPECT_TRUE(TCompactText::Pack({}).empty());
    EXPECT_TRUE(TCompactText::Pack({"", ""})[1].Empty());
}

// The service's readers copy and drop the titles of a published cache on their own threads while the
// writer drops its own.
TEST(CompactText, CopiesOfOneBlockComeAndGoOnManyThreads) {
    std::vector<TCompactText> packed = TCompactText::Pack({"Buy milk", "Call Tom", "Book tickets"});
    {
        std::vector<std::jthread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([copies = packed] {
                for (int round = 0; round < 20000; ++round) {
                    std::vector<TCompactText> more = copies;
                    if (more[round % 3].Empty())
                        std::abort();
                }
            });
        packed.clear();
    }
    const std::vector<TCompactText> again = TCompactText::Pack({"Buy milk"});
    EXPECT_EQ(again[0], "Buy milk");
}

} // namespace
} // namespace kelvora
