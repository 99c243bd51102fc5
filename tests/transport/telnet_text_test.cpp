#include "transport/telnet_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rq::testing {
namespace {

namespace telnet = transport::telnet;

const i18n::Catalogue& En() { return i18n::CatalogueFor("en"); }

constexpr const char* kMarker = "__RQ_DONE__:1767180000000";

// What busybox ash shows for one command: the prompt left from the last
// command, the echoed group line, the continuation prompt with the echoed
// marker line, the start line, the output and the marker line.
std::string Session(const std::string& command, const std::string& output, int status) {
  return "\r\n# \x1b[6n{ printf '\\n" + std::string(kMarker) + ".%s\\n' run; " + command + "\r\n> }; printf '\\n" +
         kMarker + ".%s\\n' $?\r\n\r\n" + kMarker + ".run\r\n" + output + "\r\n" + kMarker + "." +
         std::to_string(status) + "\r\n# \x1b[6n";
}

struct ParseCase {
  const char* name;
  std::string collected;
  std::string output;
  std::int64_t status;
};

TEST(TelnetParseOutput, Table) {
  const std::string echo = std::string("; printf '\\n") + kMarker + ".%s\\n' $?";
  // busybox wraps the echo at 80 columns with CR CR LF, here inside the marker.
  const std::string wrapped = "# \x1b[6nwc -c < '/tmp/" + std::string(64, 'a') + "\r\r\n" + std::string(26, 'a') +
                              "/firmware image.bin'; printf '\\n__RQ_DONE__:1767180000\r\r\n000.%s\\n' $?\r\n" +
                              "1048576\r\n\r\n" + kMarker + ".0\r\n# ";
  const std::string wrappedInTail = "# wc -c < 'x'" + std::string("; printf '\\n") + kMarker + ".%s\\n' $\r\r\n?\r\n" +
                                    "12\r\n\r\n" + kMarker + ".0\r\n";
  const std::vector<ParseCase> cases = {
      {"plain", Session("echo hi", "hi", 0), "hi", 0},
      {"non-zero status", Session("false", "", 1), "", 1},
      {"three-digit status", Session("exit127", "sh: x: not found", 127), "sh: x: not found", 127},
      {"blank lines dropped", Session("printf", "a\r\n\r\n  \r\nb", 0), "a\nb", 0},
      {"leading blanks kept but first", Session("x", "  a\r\n  b", 0), "a\n  b", 0},
      {"colour escapes gone", Session("ls", "\x1b[1;34mdir\x1b[0m\r\nfile", 0), "dir\nfile", 0},
      {"no echo (terminal echo off)", std::string("out\r\n\r\n") + kMarker + ".0\r\n", "out", 0},
      {"LF-only line ends", "# cmd" + echo + "\nline\n\n" + kMarker + ".0\n", "line", 0},
      {"wrapped echo splitting the marker", wrapped, "1048576", 0},
      {"wrapped echo splitting the tail", wrappedInTail, "12", 0},
      {"typed ahead, with the start line",
       "echo after" + echo + "\r\n\r\n__RQ_DONE__:1767179999999.0\r\n# echo after" + echo + "\r\n\r\n" + kMarker +
           ".run\r\nafter\r\n\r\n" + kMarker + ".0\r\n",
       "after", 0},
      {"an echo mangled past recognition ends at the start line",
       "# {\x08 pr\x08intf ... $?\r\n\r\n" + std::string(kMarker) + ".run\r\nout\r\n\r\n" + kMarker + ".0\r\n", "out", 0},
      {"typed ahead while the last command ran: echoed twice, late output between",
       "echo after" + echo + "\r\n\r\n__RQ_DONE__:1767179999999.0\r\n# echo after" + echo + "\r\nafter\r\n\r\n" + kMarker +
           ".0\r\n",
       "after", 0},
      {"output holding a full stop and digits", Session("cat", "v1.2.3", 0), "v1.2.3", 0},
      {"a comment in the command", Session("echo a # note", "a", 0), "a", 0},
      {"a command of several lines", Session("if true; then\r\n> echo yes\r\n> fi", "yes", 0), "yes", 0},
  };
  auto pattern = telnet::MarkerPattern(kMarker);
  for (const auto& c : cases) {
    auto parsed = telnet::ParseOutput(c.collected, *pattern, En());
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->output, c.output) << c.name;
    EXPECT_EQ(parsed->exitStatus, c.status) << c.name;
  }
}

TEST(TelnetParseOutput, EchoAloneIsNoMarker) {
  auto pattern = telnet::MarkerPattern(kMarker);
  auto start = telnet::StartPattern(kMarker);
  const std::string echoOnly = "# " + telnet::CommandLine("true", kMarker);
  EXPECT_FALSE(RE2::PartialMatch(echoOnly, *pattern));
  EXPECT_FALSE(RE2::PartialMatch(echoOnly, *start));
  EXPECT_TRUE(RE2::PartialMatch(std::string("\r\n") + kMarker + ".run\r\n", *start));
  auto parsed = telnet::ParseOutput(echoOnly, *pattern, En());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Key(), "transport.telnetExitFailed");
}

TEST(TelnetParseOutput, StatusCutByAReadIsNotYetAMarker) {
  auto pattern = telnet::MarkerPattern(kMarker);
  EXPECT_FALSE(RE2::PartialMatch(std::string(kMarker) + ".1", *pattern));
  EXPECT_TRUE(RE2::PartialMatch(std::string(kMarker) + ".127\r\n", *pattern));
}

TEST(TelnetParseOutput, AbsurdStatusIsAnError) {
  auto pattern = telnet::MarkerPattern(kMarker);
  auto parsed = telnet::ParseOutput(std::string(kMarker) + "." + std::string(40, '9') + "\n", *pattern, En());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Key(), "transport.telnetExitFailed");
}

TEST(TelnetCommandLine, Bytes) {
  EXPECT_EQ(telnet::CommandLine("ls /", "__RQ_DONE__:1"),
            "{ printf '\\n__RQ_DONE__:1.%s\\n' run; ls /\r\n}; printf '\\n__RQ_DONE__:1.%s\\n' $?\r\n");
  EXPECT_EQ(telnet::MarkerLine("__RQ_DONE__:1"), "printf '\\n__RQ_DONE__:1.%s\\n' $?\r\n");
  EXPECT_EQ(telnet::MarkerFor(1767180000123), "__RQ_DONE__:1767180000123");
}

TEST(TelnetLogin, Answers) {
  struct C {
    const char* text;
    telnet::LoginAnswer answer;
  };
  const std::vector<C> cases = {
      {"\r\nrouter login: ", telnet::LoginAnswer::Username},
      {"Login: ", telnet::LoginAnswer::Username},
      {"Username:", telnet::LoginAnswer::Username},
      {"User name: ", telnet::LoginAnswer::None},
      {"Password: ", telnet::LoginAnswer::Password},
      {"login: \r\nPassword: ", telnet::LoginAnswer::Username},
      {"Last login: Thu Dec 31", telnet::LoginAnswer::Username},
      {"BusyBox v1.35.0", telnet::LoginAnswer::None},
  };
  for (const auto& c : cases) EXPECT_EQ(telnet::AnswerFor(c.text), c.answer) << c.text;
}

TEST(TelnetLogin, PromptLines) {
  RE2 prompt("[#>$] *$");
  EXPECT_TRUE(telnet::ShowsPrompt("BusyBox\r\n\r\n# ", prompt));
  EXPECT_TRUE(telnet::ShowsPrompt("root@router:~$\r\n", prompt));
  EXPECT_TRUE(telnet::ShowsPrompt("a\r\n> \r\r\nb", prompt));
  EXPECT_FALSE(telnet::ShowsPrompt("login: ", prompt));
  EXPECT_FALSE(telnet::ShowsPrompt("Password: ", prompt));
  EXPECT_FALSE(telnet::ShowsPrompt("# x", prompt));
}

}  // namespace
}  // namespace rq::testing
