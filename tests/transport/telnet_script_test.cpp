#include "transport/telnet_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/random_bytes.h"

namespace rq::testing {
namespace {

namespace telnet = transport::telnet;

// What a shell and its printf make of the write commands: the bytes each
// "printf 'FORMAT' >PATH" or ">>PATH" line puts into the file. Fails the
// test on any line of another shape, so only the escapes every printf
// knows (three-digit octal, "%%") can pass.
std::string Replay(const std::vector<std::string>& commands, const std::string& path) {
  std::string file;
  bool created = false;
  for (const auto& command : commands) {
    std::size_t at = 0;
    while (at < command.size()) {
      std::size_t nl = command.find('\n', at);
      std::string line = command.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? command.size() : nl + 1;
      const bool chained = line.ends_with(" &&");
      EXPECT_EQ(chained, nl != std::string::npos) << line;  // every line but a command's last goes on
      if (chained) line.resize(line.size() - 3);
      const std::string create = "' >'" + path + "'", append = "' >>'" + path + "'";
      const bool appends = line.ends_with(append);
      EXPECT_TRUE(appends ? created : line.ends_with(create)) << line;
      if (!appends) file.clear();
      created = true;
      EXPECT_TRUE(line.starts_with("printf '")) << line;
      const std::string format = line.substr(8, line.size() - 8 - (appends ? append : create).size());
      EXPECT_FALSE(format.starts_with("-")) << line;
      for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        EXPECT_NE(c, '\'') << line;
        if (c == '%') {
          EXPECT_EQ(format.at(i + 1), '%') << line;
          file.push_back('%');
          ++i;
        } else if (c == '\\') {
          const std::string digits = format.substr(i + 1, 3);
          EXPECT_EQ(digits.find_first_not_of("01234567"), std::string::npos) << line;
          file.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
          i += 3;
        } else {
          file.push_back(c);
        }
      }
    }
  }
  return file;
}

TEST(TelnetScript, WriteCommandsCarryEveryByteOnShortTypedLines) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string path = telnet::ScriptPath(1767180000000, 0xabcd);
  EXPECT_EQ(path, "/tmp/rq-cmd.1767180000000.0000abcd");
  const std::vector<std::string> contents = {"",  "x", "-n", "%", "'\\", all, std::string(70000, 'A'),
                                             RandomBytes(70000, 5)};
  for (const auto& content : contents) {
    const auto commands = telnet::WriteCommands(path, content);
    EXPECT_EQ(Replay(commands, path), content) << content.size();
    for (const auto& command : commands) {
      EXPECT_TRUE(telnet::TypedAsIs(command)) << command.substr(0, 80);
      EXPECT_LE(command.size(), telnet::kBatchLimit);
    }
  }
}

TEST(TelnetScript, WhatGoesTypedAndWhatIsRefused) {
  struct C {
    std::string command;
    bool typed;
  };
  const std::vector<C> cases = {
      {"", true},
      {"echo hi", true},
      {std::string(300, 'a'), true},
      {std::string(telnet::kLineLimit, 'a'), false},  // with its wrapper
      {std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n" + std::string(300, 'c'), true},
      {"echo a\n" + std::string(telnet::kLineLimit + 1, 'b'), false},
      {[] {
         std::string lines;
         for (int i = 0; i < 20; ++i) lines += std::string(300, 'a') + "\n";
         return lines;
       }(),
       false},  // too much for one round trip
      {"printf 'a\tb'", false},
      {"echo a\r\necho b", false},
      {"echo \xd0\xbf", false},
      {"echo \x1b[A", false},
      {"echo \x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(telnet::TypedAsIs(c.command), c.typed) << c.command.substr(0, 40);

  EXPECT_EQ(telnet::Refusal(std::string(telnet::kMaxCommandBytes, 'a')), std::nullopt);
  EXPECT_EQ(telnet::Refusal(std::string(telnet::kMaxCommandBytes + 1, 'a')).value_or(""),
            "the command of 262145 bytes is longer than the 262144 bytes a telnet command may hold");
  EXPECT_EQ(telnet::Refusal(std::string("touch /tmp/a\0b", 14)).value_or(""),
            "the command holds a NUL byte, which no device shell command can carry");
}

TEST(TelnetScript, TheScriptRemovesItselfFirst) {
  EXPECT_EQ(telnet::ScriptText("/tmp/rq-cmd.1.00000001", "echo a\necho b"),
            "rm -f '/tmp/rq-cmd.1.00000001'\necho a\necho b\n");
  EXPECT_EQ(telnet::SourceCommand("/tmp/rq-cmd.1.00000001"), ". '/tmp/rq-cmd.1.00000001'");
}

}  // namespace
}  // namespace rq::testing
