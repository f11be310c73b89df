/*
 * Decides the console's administrative state from the effective user and the names of the groups
 * the process belongs to.
 */
#include "console/AdminState.h"

#include <algorithm>
#include <grp.h>
#include <unistd.h>

namespace kelvora {

TAdminState AdminStateOf(uid_t EffectiveUser, const std::vector<std::string>& GroupNames) {
    // Root counts as enabled whatever its groups.
    if (EffectiveUser == 0)
        return asEnabled;
    const bool admin = std::any_of(GroupNames.begin(), GroupNames.end(),
                                   [](const std::string& Name) { return Name == "sudo" || Name == "wheel"; });
    return admin ? asDenyOnly : asNone;
}

TAdminState GetAdminState() {
    // The supplementary groups need not hold the effective group, so it is asked for on its own.
    std::vector<gid_t> groups{::getegid()};
    // Called with zero, getgroups only reports the count; if the second call fails, only the
    // effective group is looked at.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, more.data());
        if (got > 0)
            groups.insert(groups.end(), more.begin(), more.begin() + got);
    }
    std::vector<std::string> names;
    for (const gid_t gid : groups) {
        // Group IDs with no entry in the group database are skipped.
        if (const group* entry = ::getgrgid(gid))
            names.emplace_back(entry->gr_name);
    }
    return AdminStateOf(::geteuid(), names);
}

} // namespace kelvora
