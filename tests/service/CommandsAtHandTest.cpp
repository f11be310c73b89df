#include "service/Commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvora::test {
namespace {

// A client whose cache is set by the test; it reaches no cloud.
class FixedBackend : public TCloudBackend {
public:
    explicit FixedBackend(TLists Lists) : FLists(std::move(Lists)) {}
    TLists& Lists() override { return FLists; }
    const TLists& Lists() const override { return FLists; }
    void Sync(TWLResult& Result) override { Result = {"Sync", 200, "HTTP/1.1 200 OK"}; }
    void NewTask(const std::string&, std::int64_t, bool, TWLResult&) override {}
    void Save(std::int64_t, TWLResult&) override {}
    void Delete(std::int64_t, TWLResult&) override {}

private:
    TLists FLists;
};

TLists SampleLists() {
    TList Shopping{1, "Shopping", {}};
    Shopping.Tasks.push_back({101, "Buy milk", 1, false, false, 1});
    Shopping.Tasks.push_back({102, "Bread", 1, true, true, 2});
    return {Shopping, TList{2, "Empty", {}}};
}

// The payload of one command as Run gives it, or as RunAtHand does ("(not at hand)" when it
// declines).
std::string Payload(TKelvoraCommands& Commands, const std::string& Path, bool AtHand,
                    std::vector<std::string> Params = {}) {
    TCommandRequest Request;
    Request.Method = "GET";
    Request.Path = Path;
    Request.Params = std::move(Params);
    TResponseBody Body;
    TAnswerLines Lines(Body);
    if (!AtHand)
        Commands.Run(Path, Request, Lines);
    else if (!Commands.RunAtHand(Path, Request, Lines))
        return Body.Size() == 0 ? "(not at hand)" : "(declined after adding lines)";
    return Body.Text();
}

// /Lists and /Tasks without parameters are at hand once the start is over and their page has been
// rendered for the published cache, and then they are the same bytes as from Run; everything else
// (other commands, filters, the start, a cache published since, no client) goes to a handler thread.
TEST(CommandsAtHand, OnlyRenderedPagesOfThePublishedCache) {
    TCloudCache Cache;
    TKelvoraCommands Commands(Cache);
    EXPECT_EQ(Payload(Commands, "/Lists", true), "(not at hand)") << "no client";

    Cache.BeginStart();
    Cache.Writer().SetClient(std::make_unique<FixedBackend>(SampleLists()));
    EXPECT_EQ(Payload(Commands, "/Lists", true), "(not at hand)") << "still starting";
    Cache.EndStart();
    EXPECT_EQ(Payload(Commands, "/Lists", true), "(not at hand)") << "not rendered yet";

    for (const char* Path : {"/Lists", "/Tasks"}) {
        SCOPED_TRACE(Path);
        const std::string FromRun = Payload(Commands, Path, false);
        ASSERT_FALSE(FromRun.empty());
        EXPECT_EQ(Payload(Commands, Path, true), FromRun);
    }
    EXPECT_EQ(Payload(Commands, "/Tasks", true, {"completed=true"}), "(not at hand)");
    EXPECT_EQ(Payload(Commands, "/Sync", true), "(not at hand)");

    // A new publication makes the rendered pages stale until a handler renders them again.
    Cache.PublishingWriter().Publish();
    EXPECT_EQ(Payload(Commands, "/Lists", true), "(not at hand)");
    const std::string Rendered = Payload(Commands, "/Lists", false);
    EXPECT_EQ(Payload(Commands, "/Lists", true), Rendered);
}

// A large page would hold up the I/O thread while it is copied into the socket.
TEST(CommandsAtHand, ALargePageIsLeftToAHandlerThread) {
    TCloudCache Cache;
    TKelvoraCommands Commands(Cache);
    TList Big{1, "Big", {}};
    for (std::int64_t ID = 1; ID <= 1000; ++ID)
        Big.Tasks.push_back({ID, "A task with a title of ordinary length", 1, false, false, 1});
    Cache.Writer().SetClient(std::make_unique<FixedBackend>(TLists{Big}));
    ASSERT_GT(Payload(Commands, "/Tasks", false).size(), 16u * 1024u);
    EXPECT_EQ(Payload(Commands, "/Tasks", true), "(not at hand)");
    const std::string Lists = Payload(Commands, "/Lists", false);
    EXPECT_EQ(Payload(Commands, "/Lists", true), Lists);
}

TEST(CommandsAtHand, AnEmptyCacheAnswersNothingFound) {
    TCloudCache Cache;
    TKelvoraCommands Commands(Cache);
    Cache.Writer().SetClient(std::make_unique<FixedBackend>(TLists{}));
    for (const char* Path : {"/Lists", "/Tasks"}) {
        SCOPED_TRACE(Path);
        EXPECT_EQ(Payload(Commands, Path, true), "#Nothing found\r\n");
        EXPECT_EQ(Payload(Commands, Path, false), "#Nothing found\r\n");
    }
}

} // namespace
} // namespace kelvora::test
