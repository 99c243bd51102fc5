// Incompressible test data, the same for the same seed, so a failing
// transfer test fails the same way again.
#pragma once

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

namespace rq::testing {

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  if (i < n) {  // the tail is random too, not zeros
    auto v = gen();
    std::memcpy(&s[i], &v, n - i);
  }
  return s;
}

}  // namespace rq::testing
