// The telnet filter on arbitrary bytes: never crashes, never grows the data,
// answers in whole three-byte replies, and does not depend on read boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/telnet_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  rq::transport::TelnetFilter whole;
  auto once = whole.Feed(input);
  if (once.data.size() > input.size() || once.replies.size() % 3 != 0) std::abort();

  rq::transport::TelnetFilter split;
  const std::size_t at = cut < input.size() ? cut : input.size();
  auto a = split.Feed(input.substr(0, at));
  auto b = split.Feed(input.substr(at));
  if (a.data + b.data != once.data || a.replies + b.replies != once.replies) std::abort();
  return 0;
}
