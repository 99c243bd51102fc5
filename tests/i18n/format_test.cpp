#include "i18n/format.h"

#include <gtest/gtest.h>

#include "i18n/error.h"

namespace rq {
namespace {

struct FormatCase {
  const char* format;
  Args args;
  const char* want;
};

TEST(Format, Cases) {
  const FormatCase cases[] = {
      {"Command failed with code %d: %s", {std::int64_t{1}, "denied"}, "Command failed with code 1: denied"},
      {"no placeholders", {}, "no placeholders"},
      {"100%% done", {}, "100% done"},
      {"%s-phase-%d", {"r1", std::int64_t{3}}, "r1-phase-3"},
      {"Profile loaded: %s / %s", {"X1", Label{"openwrt"}}, "Profile loaded: X1 / openwrt"},
      // A text under a number placeholder prints as it is.
      {"Port %s:%d not available after %d sec.", {"10.0.0.1", "22.5", std::int64_t{0}},
       "Port 10.0.0.1:22.5 not available after 0 sec."},
      // A number under a text placeholder prints in decimal.
      {"value %s", {std::int64_t{-42}}, "value -42"},
      // Missing arguments leave the placeholder; surplus ones are appended.
      {"Waiting %s:%d", {"host"}, "Waiting host:%d"},
      {"workflow.noSuchKey", {"x", std::int64_t{3}}, "workflow.noSuchKey: x, 3"},
      // Unknown verbs and a trailing percent stay as written and take nothing.
      {"50%x %s", {"a"}, "50%x a"},
      {"trailing %", {}, "trailing %"},
      {"wrap: %w", {"cause text"}, "wrap: cause text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.args), c.want) << c.format;
}

TEST(Error, TextFollowsKindAndCause) {
  Error cause = Error::Plain("connection refused");
  EXPECT_EQ(Error::Transport("Failed to download /x", "transport.downloadFailed", {"/x"}, cause).Text(),
            "Failed to download /x: connection refused");
  EXPECT_EQ(Error::TransportWrap(cause).Text(), "connection refused");
  EXPECT_EQ(Error::Transport("SSH command timed out.", "transport.sshCommandTimeout", {}).Text(),
            "SSH command timed out.");
  Error wrapped = Error::Wrap("failed to parse phases: %w", {}, Error::Plain("bad"));
  EXPECT_EQ(wrapped.Text(), "failed to parse phases: bad");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "bad");
}

// "%w" is the cause wherever it stands, however many arguments there are;
// the other placeholders take the arguments by the formatter's rules.
TEST(Error, WrapBindsEveryPercentWToTheCause) {
  const FormatCase cases[] = {
      {"failed to parse step %d: %w", {std::int64_t{3}}, "failed to parse step 3: bad"},
      {"failed to parse connection %s: %w", {"main"}, "failed to parse connection main: bad"},
      // A missing argument leaves its placeholder; the cause stays under %w.
      {"error reading file %s from archive: %w", {}, "error reading file %s from archive: bad"},
      {"%w while reading %s", {"x"}, "bad while reading x"},
      {"%w, again %w", {}, "bad, again bad"},
      // Surplus arguments come after the text, the cause stays where it stands.
      {"ctx: %w", {"extra"}, "ctx: bad: extra"},
      // Without %w the cause is appended, so it is never lost.
      {"no cause here", {}, "no cause here: bad"},
      {"ctx %s", {"a", "b"}, "ctx a: b, bad"},
      {"rate 100%%w", {}, "rate 100%w: bad"},
  };
  for (const auto& c : cases) {
    Error e = Error::Wrap(c.format, c.args, Error::Plain("bad"));
    EXPECT_EQ(e.Text(), c.want) << c.format;
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Cause()->Text(), "bad");
  }
  // The cause's text is never read as a format.
  EXPECT_EQ(Error::Wrap("open %s: %w", {"/x"}, Error::Plain("100%s %w %d")).Text(), "open /x: 100%s %w %d");
}

TEST(Error, FindKeyPrefersTransportThenLocalized) {
  Error localized = Error::Localized("m", "workflow.userCancelled", {});
  Error keyed = Error::Transport("t", "transport.commandFailed", {std::int64_t{1}, "out"});
  auto k = FindKey(Error::Wrap("ctx: %w", {}, keyed));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "transport.commandFailed");
  EXPECT_EQ(k->args.size(), 2u);

  // A keyless transport error falls through to a localized one further down.
  Error keyless = Error::Transport("lib", "", {}, localized);
  auto l = FindKey(keyless);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->key, "workflow.userCancelled");

  EXPECT_FALSE(FindKey(Error::Plain("plain")));
  EXPECT_FALSE(FindKey(Error::TransportWrap(Error::Plain("lib"))));
}

}  // namespace
}  // namespace rq
