#include "transport/telnet_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rq::testing {
namespace {

using transport::TelnetFilter;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

struct Case {
  const char* name;
  std::string input;
  std::string data;
  std::string replies;
};

std::vector<Case> Cases() {
  return {
      {"plain text", "ls -l\r\n", "ls -l\r\n", ""},
      {"escaped 255", B({'a', 255, 255, 'b'}), B({'a', 255, 'b'}), ""},
      {"WILL echo", B({255, 251, 1}), "", B({255, 253, 1})},
      {"WILL SGA", B({255, 251, 3}), "", B({255, 253, 3})},
      {"WILL terminal type", B({255, 251, 24}), "", B({255, 254, 24})},
      {"DO SGA", B({255, 253, 3}), "", B({255, 251, 3})},
      {"DO echo", B({255, 253, 1}), "", B({255, 252, 1})},
      {"DO NAWS", B({255, 253, 31}), "", B({255, 252, 31})},
      {"DO terminal type", B({255, 253, 24}), "", B({255, 252, 24})},
      {"WONT", B({255, 252, 7}), "", B({255, 254, 7})},
      {"DONT", B({255, 254, 7}), "", B({255, 252, 7})},
      {"subnegotiation with escaped 255", B({255, 250, 24, 0, 255, 255, 1, 255, 240, 'x'}), "x", ""},
      {"NOP and GA", B({'a', 255, 241, 'b', 255, 249, 'c'}), "abc", ""},
      {"busybox telnetd greeting",
       B({255, 253, 1, 255, 253, 31, 255, 251, 1, 255, 251, 3, '\r', '\n', 'l', 'o', 'g', 'i', 'n', ':', ' '}),
       "\r\nlogin: ", B({255, 252, 1, 255, 252, 31, 255, 253, 1, 255, 253, 3})},
      {"repeated request answered again", B({255, 251, 1, 255, 251, 1}), "", B({255, 253, 1, 255, 253, 1})},
  };
}

// Feeds the input in two reads split at every position; the result must not
// depend on where the reads were cut.
TEST(TelnetFilter, TableSplitAtEveryPosition) {
  for (const auto& c : Cases()) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      TelnetFilter filter;
      auto first = filter.Feed(std::string_view(c.input).substr(0, cut));
      auto second = filter.Feed(std::string_view(c.input).substr(cut));
      EXPECT_EQ(first.data + second.data, c.data) << c.name << " cut at " << cut;
      EXPECT_EQ(first.replies + second.replies, c.replies) << c.name << " cut at " << cut;
    }
  }
}

TEST(TelnetFilter, ReplyLeavesWhenTheOptionByteArrives) {
  TelnetFilter filter;
  auto first = filter.Feed(B({'a', 255}));
  EXPECT_EQ(first.data, "a");
  EXPECT_EQ(first.replies, "");
  auto second = filter.Feed(B({251}));
  EXPECT_EQ(second.replies, "");
  auto third = filter.Feed(B({1, 'b'}));
  EXPECT_EQ(third.replies, B({255, 253, 1}));
  EXPECT_EQ(third.data, "b");
}

TEST(TelnetFilter, SubnegotiationSpansReads) {
  TelnetFilter filter;
  EXPECT_EQ(filter.Feed(B({'x', 255, 250, 31, 0})).data, "x");
  EXPECT_EQ(filter.Feed(B({80, 0, 24, 255})).data, "");
  EXPECT_EQ(filter.Feed(B({240, 'y'})).data, "y");
}

}  // namespace
}  // namespace rq::testing
