// The profile parser: the profile document (JSON) into a Profile record with
// its defaults, generated ids and option maps. One error says where it stopped.
#pragma once

#include <string_view>

#include "i18n/error.h"
#include "profile/model.h"

namespace rq::profile {

// archivePassword is stored in the record unchanged. No partial profile is
// ever returned; errors are plain texts ("failed to parse phases: ...").
Result<Profile> Parse(std::string_view text, std::string_view archivePassword);

}  // namespace rq::profile
