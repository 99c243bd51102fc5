// Prints what a build compiled in from its settings, as one JSON object: the
// texts of app/build_settings.h, the whole profile among them, and the window
// title of both catalogues, read through the same loader as the program's
// (which stops a program whose catalogue does not parse). The settings test
// builds it with hostile values.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/build_settings.h"
#include "i18n/catalogue.h"

int main() {
  const auto& compiled = rq::i18n::Compiled();
  std::string password = rq::settings::ArchivePassword();
  std::string passwordHex;
  for (unsigned char c : password) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    passwordHex += hex;
  }
  nlohmann::json out = {
      {"commitHash", rq::settings::CommitHash()},
      {"makerHandle", rq::settings::MakerHandle()},
      {"siteUrl", rq::settings::SiteUrl()},
      {"channelUrl", rq::settings::ChannelUrl()},
      {"channelName", rq::settings::ChannelName()},
      {"archivePasswordHex", passwordHex},
      {"profile", rq::settings::ProfileText()},
      {"windowTitle", {{"ru", compiled.ru.windowTitle}, {"en", compiled.en.windowTitle}}},
  };
  // A profile that is not UTF-8 shows as a mismatch, not as a crash.
  std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
