#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

struct TSimList {
    std::int64_t ID = 0;
    std::string Title;
    std::int64_t Revision = 1;
};

struct TSimTask {
    std::int64_t ID = 0;
    std::string CreatedAt;
    std::string Title;
    std::int64_t ListID = 0;
    bool Starred = false;
    bool Completed = false;
    std::int64_t Revision = 1;
};

// Credentials and data the simulator starts with, and returns to on a reset.
struct TSimSeed {
    std::string ClientID;
    std::string ClientSecret;
    std::vector<std::string> Codes;
    std::vector<TSimList> Lists;
    std::vector<TSimTask> Tasks;
};

// Reads a seed document; throws std::runtime_error saying what is wrong with it.
TSimSeed ParseSeed(std::string_view Json);

// The built-in demo seed (the text of demo-seed.json, compiled in).
std::string_view DemoSeedJson();

} // namespace kelvora
