// Cutting a command's output out of arbitrary terminal text: never crashes;
// a success has no blank lines and no white space at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "i18n/catalogue.h"
#include "i18n/text.h"
#include "transport/telnet_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto pattern = rq::transport::telnet::MarkerPattern("__RQ_DONE__:1767180000000");
  static const auto& catalogue = rq::i18n::CatalogueFor("en");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rq::transport::telnet::ParseOutput(text, *pattern, catalogue);
  if (!parsed) {
    if (parsed.error().Key() != "transport.telnetExitFailed") std::abort();
    return 0;
  }
  const std::string& out = parsed->output;
  if (rq::text::TrimSpace(out).size() != out.size()) std::abort();
  if (out.find("\n\n") != std::string::npos) std::abort();
  return 0;
}
