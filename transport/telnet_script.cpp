#include "transport/telnet_script.h"

#include <limits>

#include "transport/telnet_text.h"
#include "transport/transport.h"

namespace rq::transport::telnet {
namespace {

// The wrapper of an empty command, with the longest marker.
const std::string& Wrapper() {
  static const std::string wrapper = CommandLine("", MarkerFor(std::numeric_limits<std::int64_t>::max()));
  return wrapper;
}
// What the wrapper adds in front of a command's first line.
std::size_t WrapperRoom() { return Wrapper().find("\r\n"); }

// Bytes the line editor and the terminal take as typed.
bool Typable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// One byte in a printf format inside single quotes: printable ASCII as it
// is, "%" doubled, everything else (quote, backslash, control and non-ASCII
// bytes) as a three-digit octal escape, which every printf reads. A leading
// "-" is escaped too, so no printf takes the format for an option.
void AppendEscaped(std::string& out, unsigned char c, bool first) {
  if (c == '%') {
    out += "%%";
  } else if (Typable(c) && c != '\'' && c != '\\' && !(first && c == '-')) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back('\\');
    out.push_back(static_cast<char>('0' + (c >> 6)));
    out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (c & 7)));
  }
}

constexpr std::size_t kLongestEscape = 4;

}  // namespace

std::optional<std::string> Refusal(std::string_view command) {
  if (command.find('\0') != std::string_view::npos)
    return "the command holds a NUL byte, which no device shell command can carry";
  if (command.size() > kMaxCommandBytes)
    return "the command of " + std::to_string(command.size()) + " bytes is longer than the " +
           std::to_string(kMaxCommandBytes) + " bytes a telnet command may hold";
  return std::nullopt;
}

bool TypedAsIs(std::string_view command) {
  if (command.size() + Wrapper().size() > kBatchLimit) return false;
  std::size_t line = WrapperRoom();
  for (unsigned char c : command) {
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (!Typable(c) || ++line > kLineLimit) return false;
  }
  return true;
}

std::string ScriptPath(std::int64_t unique, std::uint32_t random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix(8, '0');
  for (int i = 7; i >= 0; --i, random >>= 4) suffix[static_cast<std::size_t>(i)] = kHex[random & 15];
  return "/tmp/rq-cmd." + std::to_string(unique) + "." + suffix;
}

std::string ScriptText(std::string_view path, std::string_view command) {
  return "rm -f " + ShellQuote(path) + "\n" + std::string(command) + "\n";
}

std::vector<std::string> WriteCommands(std::string_view path, std::string_view content) {
  const std::string quoted = ShellQuote(path);
  // "printf '" + format + "' >>" + path + " &&": what a piece line holds besides its format.
  const std::size_t overhead = 8 + 4 + quoted.size() + 3;
  const std::size_t formatRoom = kLineLimit - WrapperRoom() - overhead;
  std::vector<std::string> commands;
  std::string batch, format;
  bool created = false;
  auto endLine = [&](bool last) {
    std::string line = "printf '" + format + "' " + (created ? ">>" : ">") + quoted;
    created = true;
    format.clear();
    if (!batch.empty()) batch += " &&\n";
    batch += line;
    if (last || batch.size() + kLineLimit + Wrapper().size() > kBatchLimit) {
      commands.push_back(std::move(batch));
      batch.clear();
    }
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    AppendEscaped(format, static_cast<unsigned char>(content[i]), format.empty());
    if (i + 1 == content.size()) endLine(true);
    else if (format.size() + kLongestEscape > formatRoom) endLine(false);
  }
  if (!created) endLine(true);
  return commands;
}

std::string SourceCommand(std::string_view path) { return ". " + ShellQuote(path); }

}  // namespace rq::transport::telnet
