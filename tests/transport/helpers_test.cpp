// The helpers every transport and step handler shares, the factory's choice
// and the texts of keyed and wrapped transport errors.
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/catalogue.h"

namespace rq::testing {
namespace {

TEST(ShellQuote, Table) {
  struct C {
    std::string in, out;
  };
  const std::vector<C> cases = {
      {"", "''"},
      {"/tmp/fw.bin", "'/tmp/fw.bin'"},
      {"/tmp/a b/$x;`y`\\z\"", "'/tmp/a b/$x;`y`\\z\"'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"''", "''\"'\"''\"'\"''"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::ShellQuote(c.in), c.out) << c.in;
  EXPECT_EQ(transport::ShellQuote("it's").size(), 10u);
}

TEST(ShellPath, NoPathReadsAsAnOption) {
  struct C {
    std::string in, out;
  };
  const std::vector<C> cases = {
      {"", "''"},          {"-n", "'./-n'"},     {"-", "'./-'"},          {"--", "'./--'"},
      {"/-n", "'/-n'"},    {"a-b", "'a-b'"},     {"-it's", "'./-it'\"'\"'s'"},
      {"/tmp/fw.bin", "'/tmp/fw.bin'"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::ShellPath(c.in), c.out) << c.in;
}

TEST(RemoteDir, Table) {
  struct C {
    std::string in, out;
  };
  const std::vector<C> cases = {
      {"/tmp/fw.bin", "/tmp"}, {"/fw.bin", ""},       {"fw.bin", ""},          {"", ""},
      {"C:\\dir\\fw.bin", "C:/dir"}, {"/tmp/dir/", "/tmp/dir"}, {"a/b", "a"}, {"\\fw.bin", ""},
      {"//fw.bin", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::RemoteDir(c.in), c.out) << c.in;
}

TEST(IsRebootCommand, Table) {
  struct C {
    std::string command;
    bool reboot;
  };
  const std::vector<C> cases = {
      {"reboot", true},
      {"  REBOOT -f  ", true},
      {"\treboot\n", true},
      {"sync; reboot", true},
      {"mtd -r write /tmp/fw.bin firmware", true},
      {"rebooting", true},
      {"sync;reboot", false},
      {"/sbin/reboot", false},
      {"mtd write /tmp/fw.bin firmware", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::IsRebootCommand(c.command), c.reboot) << c.command;
}

TEST(StripAnsi, Table) {
  struct C {
    std::string in, out;
  };
  const std::vector<C> cases = {
      {"\x1b[1;34mdir\x1b[0m", "dir"},
      {"# \x1b[6n", "# "},
      {"a\x1b[?25lb\x1b[K", "ab"},
      {"\x1b[ q", ""},          // an intermediate byte before the final one
      {"\x1b]0;title\x07x", "\x1b]0;title\x07x"},  // not a CSI sequence: kept
      {"\x1b[", "\x1b["},       // cut short: nothing to delete
      {"\xc3\x1b[0m\xff", "\xc3\xff"},  // bytes that are not UTF-8 stay, escapes beside them go
  };
  for (const auto& c : cases) EXPECT_EQ(transport::StripAnsi(c.in), c.out);
}

TEST(NewTransport, RefusesEveryOtherKindVerbatim) {
  const std::vector<std::string> kinds = {"", "SSH", " ssh", "ssh ", "Telnet", "sftp"};
  for (const std::string& kind : kinds) {
    auto spec = std::make_shared<profile::ConnectionSpec>();
    spec->transport = kind;
    spec->prompt_regex = "[#>$] *$";
    auto made = transport::NewTransport(spec, {}, Journal(), nullptr);
    ASSERT_FALSE(made) << kind;
    EXPECT_EQ(made.error().Text(), "unsupported transport: " + kind);
    EXPECT_TRUE(made.error().Key().empty());
  }
}

TEST(NewTransport, TelnetWithoutCatalogueSpeaksRussian) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "telnet";
  spec->prompt_regex = "[#>$] *$";
  auto made = transport::NewTransport(spec, {}, Journal(), nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  auto run = (*made)->RunCommand("true", {}, true, true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Key(), "transport.telnetNotConnected");
  EXPECT_EQ(run.error().Message(), std::string(i18n::CatalogueFor("ru").transport.telnetNotConnected));
}

TEST(TransportError, TextOfKeyedAndWrappedErrors) {
  const auto& en = i18n::CatalogueFor("en");
  const Error cause = Error::Plain("Process exited with status 1");
  const Error keyed = transport::NewTransportError(en, "transport.downloadFailed", {Arg(std::string("/x"))}, cause);
  EXPECT_EQ(keyed.Message(), "Failed to download /x");
  EXPECT_EQ(keyed.Text(), "Failed to download /x: Process exited with status 1");
  const Error wrapped = transport::WrapError(cause);
  EXPECT_EQ(wrapped.Text(), "Process exited with status 1");
  EXPECT_TRUE(wrapped.Key().empty());
  ASSERT_NE(wrapped.Cause(), nullptr);
  const Error failed = transport::NewTransportError(
      en, "transport.commandFailed", {Arg(std::int64_t{3}), Arg(std::string("100% done"))});
  EXPECT_EQ(failed.Text(), "Command failed with code 3: 100% done");
  EXPECT_EQ(failed.Cause(), nullptr);
}

}  // namespace
}  // namespace rq::testing
