// Build-time settings compiled into the program (CMake cache options RQ_*).
#pragma once

#include <string>
#include <string_view>

namespace rq::settings {
// The device profile document compiled in (RQ_PROFILE_FILE).
std::string ProfileText();
// The data archive's password, deciphered on each call (RQ_ARCHIVE_PASSWORD).
std::string ArchivePassword();
// Short commit id of the build, "" when unknown (RQ_COMMIT_HASH).
std::string_view CommitHash();
// Maker's messenger handle at the end of the window title (RQ_MAKER_HANDLE).
std::string_view MakerHandle();
std::string_view SiteUrl();
std::string_view ChannelUrl();
std::string_view ChannelName();
}  // namespace rq::settings
