// run-profile: carries out a profile against a device without the window and
// prints every journal entry as "HH:MM:SS LEVEL MESSAGE". Exits 0 after a
// successful run, 1 after a failed one (the error is the last warning line),
// 2 on bad arguments.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "i18n/catalogue.h"
#include "i18n/journal.h"
#include "profile/parser.h"
#include "workflow/log_render.h"
#include "workflow/runner.h"

namespace {

using namespace rq;

constexpr char kUsage[] =
    "usage: run-profile PROFILE.json [--archive PATH] [--archive-password TEXT]\n"
    "                   [--password CONNECTION=TEXT]... [--host CONNECTION=HOST:PORT]...\n"
    "                   [--lang ru|en] [--yes | --no]\n";

struct Options {
  std::string profilePath;
  std::optional<std::string> archive;
  std::optional<std::string> archivePassword;
  std::vector<std::pair<std::string, std::string>> passwords;
  std::vector<std::pair<std::string, std::string>> hosts;
  std::string lang = "ru";
  bool yes = false;
};

// Prints lines whole even when transports journal from their own threads.
class Printer : public JournalSink {
 public:
  explicit Printer(std::string lang) : lang_(std::move(lang)) {}
  void Record(JournalEntry entry) override { Line(entry.time, entry.level, workflow::RenderMessage(entry, lang_)); }
  void Line(std::chrono::system_clock::time_point t, std::string_view level, std::string_view message) {
    std::lock_guard lock(mu_);
    std::cout << workflow::JournalTime(t) << ' ' << level << ' ' << message << std::endl;
  }

 private:
  std::mutex mu_;
  std::string lang_;
};

bool SplitPair(std::string_view text, std::pair<std::string, std::string>& out) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  out = {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  return true;
}

// "HOST:PORT" or "[IPV6]:PORT".
bool SplitHostPort(const std::string& text, profile::Endpoint& endpoint) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = text.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  long value = std::stol(port);
  if (value < 1 || value > 65535 || host.empty()) return false;
  endpoint.host = host;
  endpoint.port = value;
  return true;
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    std::pair<std::string, std::string> pair;
    if (arg == "--yes") {
      o.yes = true;
    } else if (arg == "--no") {
      o.yes = false;
    } else if (arg == "--archive" && (v = value())) {
      o.archive = *v;
    } else if (arg == "--archive-password" && (v = value())) {
      o.archivePassword = *v;
    } else if (arg == "--lang" && (v = value()) && (*v == "ru" || *v == "en")) {
      o.lang = *v;
    } else if (arg == "--password" && (v = value()) && SplitPair(*v, pair)) {
      o.passwords.push_back(pair);
    } else if (arg == "--host" && (v = value()) && SplitPair(*v, pair)) {
      o.hosts.push_back(pair);
    } else if (!arg.starts_with("-") && o.profilePath.empty()) {
      o.profilePath = arg;
    } else {
      std::cerr << "run-profile: bad argument: " << arg << "\n" << kUsage;
      return std::nullopt;
    }
  }
  if (o.profilePath.empty()) {
    std::cerr << kUsage;
    return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseArguments(argc, argv);
  if (!options) return 2;

  std::ifstream in(options->profilePath, std::ios::binary);
  if (!in) {
    std::cerr << "run-profile: cannot read " << options->profilePath << "\n";
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = profile::Parse(text, options->archivePassword.value_or(settings::ArchivePassword()));
  if (!parsed) {
    std::cerr << "run-profile: " << parsed.error().Text() << "\n";
    return 2;
  }
  auto profile = std::make_shared<const profile::Profile>(std::move(*parsed));

  std::map<std::string, profile::Endpoint> endpoints;
  for (const auto& [id, spec] : profile->connections)
    endpoints[id] = {spec->host, spec->port, spec->username, spec->password};
  for (const auto& [id, password] : options->passwords) {
    if (!endpoints.contains(id)) {
      std::cerr << "run-profile: no connection " << id << "\n";
      return 2;
    }
    endpoints[id].password = password;
  }
  for (const auto& [id, hostPort] : options->hosts) {
    if (!endpoints.contains(id) || !SplitHostPort(hostPort, endpoints[id])) {
      std::cerr << "run-profile: bad --host " << id << "=" << hostPort << "\n";
      return 2;
    }
  }

  i18n::Localizer localizer;
  localizer.Set(options->lang);
  Printer printer(options->lang);
  Journal journal(&printer);
  bool yes = options->yes;
  auto confirm = [&printer, yes](const std::string& title, const std::string& message) {
    printer.Line({}, "info", title + ": " + message);
    return yes;
  };

  workflow::RunnerEnvironment env;
  if (options->archive) {
    std::string archive = *options->archive;
    env.findArchive = [archive] { return archive; };
  }
  std::error_code ec;
  std::string base = std::filesystem::current_path(ec).string();
  workflow::Runner runner(profile, std::move(endpoints), base, journal, confirm, &localizer, std::move(env));
  auto result = runner.Run();
  if (result) journal.Key("success", "workflow.installCompleted");
  runner.Cleanup();
  if (!result) {
    printer.Line({}, "warning", workflow::RenderError(result.error(), options->lang));
    return 1;
  }
  return 0;
}
