/*
 * Checks AdminStateOf over a table: uid 0 is enabled whatever its groups, a non-root user in sudo
 * or wheel is deny-only, and other groups, sudoers included, give none.
 */
#include "console/AdminState.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(AdminStateTest, RootIsEnabledAndAdministratorsGroupsAreDenyOnly) {
    struct TCase {
        uid_t User;
        std::vector<std::string> Groups;
        TAdminState Expected;
    };
    const TCase cases[] = {
        {0, {}, asEnabled},
        {0, {"users"}, asEnabled},
        {1000, {"users", "sudo"}, asDenyOnly},
        {1000, {"wheel"}, asDenyOnly},
        {1000, {"users", "sudoers", "adm"}, asNone},
        {1000, {}, asNone},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(AdminStateOf(c.User, c.Groups), c.Expected) << c.User << " " << c.Groups.size();
}

} // namespace
} // namespace kelvora
