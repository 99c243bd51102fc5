// Any byte string must give a profile or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/options.h"
#include "profile/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = rq::profile::Parse(text, "pw");
  if (profile) {
    for (const auto& phase : profile->phases)
      for (const auto& step : phase.steps)
        for (const auto& [key, value] : step.options.items()) {
          (void)rq::profile::OptionString(step.options, key);
          (void)rq::profile::OptionInt(step.options, key);
        }
  } else {
    (void)profile.error().Text();
  }
  return 0;
}
