// The profile parser: the profile document (JSON) into a Profile record with
// its defaults, generated ids and option maps. One error says where it stopped.
#pragma once

#include <string_view>

#include "i18n/error.h"
#include "profile/model.h"

namespace rq::profile {

// archivePassword is stored in the record unchanged. No partial profile is
// ever returned; errors are plain texts ("failed to parse phases: ...").
// The text must be exactly one well-formed JSON value (a leading byte-order
// mark is skipped). Of keys given twice the later in the document is read and
// the earlier ones count as absent; a value that is read but names nothing
// the record can hold (a number beyond a double, a string with an unpaired
// \u surrogate) fails where it is read, and one that is ignored is ignored.
Result<Profile> Parse(std::string_view text, std::string_view archivePassword);

}  // namespace rq::profile
