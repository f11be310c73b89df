#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvora {

// Whether the console runs with the rights that service control needs: enabled (root), deny-only
// (a member of the administrators' groups who has not raised his rights) or none.
enum TAdminState { asNone, asDenyOnly, asEnabled };

// The rule for a given effective user and the names of its groups.
TAdminState AdminStateOf(uid_t EffectiveUser, const std::vector<std::string>& GroupNames);
// The state of the running process. Groups that cannot be read count as no groups.
TAdminState GetAdminState();

} // namespace kelvora
