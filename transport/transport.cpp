#include "transport/transport.h"

#include "i18n/text.h"
#include "transport/ssh.h"
#include "transport/telnet.h"

namespace rq::transport {

Result<std::unique_ptr<Transport>> NewTransport(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                profile::Endpoint endpoint, Journal journal,
                                                const i18n::Catalogue* catalogue) {
  const std::string kind = spec ? spec->transport : std::string();
  if (kind == "ssh") return NewSSHTransport(std::move(spec), std::move(endpoint), journal, catalogue);
  if (kind == "telnet") return NewTelnetTransport(std::move(spec), std::move(endpoint), journal, catalogue);
  return Fail("unsupported transport: " + kind);
}

Error NewTransportError(const i18n::Catalogue& catalogue, std::string_view key, Args args,
                        std::optional<Error> cause) {
  std::string_view text = catalogue.Text(key);
  std::string message = args.empty() ? std::string(text) : Format(text, args);
  return Error::Transport(std::move(message), std::string(key), std::move(args), std::move(cause));
}

Error WrapError(Error cause) { return Error::TransportWrap(std::move(cause)); }

std::string ShellQuote(std::string_view text) {
  if (text.empty()) return "''";
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string ShellPath(std::string_view path) {
  if (path.starts_with('-')) return ShellQuote("./" + std::string(path));
  return ShellQuote(path);
}

std::string RemoteDir(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return p.substr(0, slash);
}

bool IsRebootCommand(std::string_view command) {
  std::string c = text::ToLower(text::TrimSpace(command));
  return c.find("mtd -r") != std::string::npos || c.find(" reboot") != std::string::npos ||
         c.starts_with("reboot");
}

const RE2& AnsiEscapePattern() {
  static const RE2 pattern("\\x1b\\[[0-?]*[ -/]*[@-~]");
  return pattern;
}

std::string StripAnsi(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, AnsiEscapePattern(), "");
  return out;
}

}  // namespace rq::transport
