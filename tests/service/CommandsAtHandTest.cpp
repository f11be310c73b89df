#include "service/Commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvora::test {
namespace {

// A client whose cache is set by the test; it reaches no cloud.
class TFixedBackend : public TCloudBackend {
public:
    explicit TFixedBackend(TLists Lists) : FLists(std::move(Lists)) {}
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
    TList shopping{1, "Shopping", {}};
    shopping.Tasks.push_back({101, "Buy milk", 1, false, false, 1});
    shopping.Tasks.push_back({102, "Bread", 1, true, true, 2});
    return {shopping, TList{2, "Empty", {}}};
}

// The payload of one command as Run gives it, or as RunAtHand does ("(not at hand)" when it
// declines).
std::string Payload(TKelvoraCommands& Commands, const std::string& Path, bool AtHand,
                    std::vector<std::string> Params = {}) {
    TCommandRequest request;
    request.Method = "GET";
    request.Path = Path;
    request.Params = std::move(Params);
    TResponseBody body;
    TAnswerLines lines(body);
    if (!AtHand)
        Commands.Run(Path, request, lines);
    else if (!Commands.RunAtHand(Path, request, lines))
        return body.Size() == 0 ? "(not at hand)" : "(declined after adding lines)";
    return body.Text();
}

// /Lists and /Tasks without parameters are at hand once the start is over and their page has been
// rendered for the published cache, and then they are the same bytes as from Run; everything else
// (other commands, filters, the start, a cache published since, no client) goes to a handler thread.
TEST(CommandsAtHand, OnlyRenderedPagesOfThePublishedCache) {
    TCloudCache cache;
    TKelvoraCommands commands(cache);
    EXPECT_EQ(Payload(commands, "/Lists", true), "(not at hand)") << "no client";

    cache.BeginStart();
    cache.Writer().SetClient(std::make_unique<TFixedBackend>(SampleLists()));
    EXPECT_EQ(Payload(commands, "/Lists", true), "(not at hand)") << "still starting";
    cache.EndStart();
    EXPECT_EQ(Payload(commands, "/Lists", true), "(not at hand)") << "not rendered yet";

    for (const char* path : {"/Lists", "/Tasks"}) {
        SCOPED_TRACE(path);
        const std::string fromRun = Payload(commands, path, false);
        ASSERT_FALSE(fromRun.empty());
        EXPECT_EQ(Payload(commands, path, true), fromRun);
    }
    EXPECT_EQ(Payload(commands, "/Tasks", true, {"completed=true"}), "(not at hand)");
    EXPECT_EQ(Payload(commands, "/Sync", true), "(not at hand)");

    // A new publication makes the rendered pages stale until a handler renders them again.
    cache.PublishingWriter().Publish();
    EXPECT_EQ(Payload(commands, "/Lists", true), "(not at hand)");
    const std::string rendered = Payload(commands, "/Lists", false);
    EXPECT_EQ(Payload(commands, "/Lists", true), rendered);
}

// A large page would hold up the I/O thread while it is copied into the socket.
TEST(CommandsAtHand, ALargePageIsLeftToAHandlerThread) {
    TCloudCache cache;
    TKelvoraCommands commands(cache);
    TList big{1, "Big", {}};
    for (std::int64_t id = 1; id <= 1000; ++id)
        big.Tasks.push_back({id, "A task with a title of ordinary length", 1, false, false, 1});
    cache.Writer().SetClient(std::make_unique<TFixedBackend>(TLists{big}));
    ASSERT_GT(Payload(commands, "/Tasks", false).size(), 16u * 1024u);
    EXPECT_EQ(Payload(commands, "/Tasks", true), "(not at hand)");
    const std::string lists = Payload(commands, "/Lists", false);
    EXPECT_EQ(Payload(commands, "/Lists", true), lists);
}

TEST(CommandsAtHand, AnEmptyCacheAnswersNothingFound) {
    TCloudCache cache;
    TKelvoraCommands commands(cache);
    cache.Writer().SetClient(std::make_unique<TFixedBackend>(TLists{}));
    for (const char* path : {"/Lists", "/Tasks"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Payload(commands, path, true), "#Nothing found\r\n");
        EXPECT_EQ(Payload(commands, path, false), "#Nothing found\r\n");
    }
}

} // namespace
} // namespace kelvora::test
