// Turns machine ids (backup-full, flash_openwrt) into display labels in
// Russian or English. A pure function over constant tables; never fails.
#pragma once

#include <string>
#include <string_view>

namespace rq::profile {

// lang "en" selects English; any other code the Russian tables.
std::string Humanize(std::string_view id, std::string_view lang);

}  // namespace rq::profile
