// Program entry: the credentials map, the Localizer set to "ru" and the App,
// then the kit: the desktop window, or with --serve the loopback browser mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/app.h"
#include "app/build_settings.h"
#include "i18n/catalogue.h"
#include "rq_frontend_embedded.h"
#include "shell/kit.h"

namespace {

struct Arguments {
  bool serve = false;
  std::uint16_t port = 0;
};

// The kit's own switches; the program itself reads none.
bool ParseArguments(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      out.serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) return false;
      out.port = static_cast<std::uint16_t>(port);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, args)) {
    std::fprintf(stderr, "usage: %s [--serve [--port N]]\n", argv[0]);
    return 2;
  }
  rq::i18n::Compiled();  // a broken catalogue stops the program here

  std::map<std::string, rq::profile::Endpoint> credentials;
  rq::i18n::Localizer localizer;
  localizer.Set("ru");
  auto* app = new rq::app::App(std::move(credentials), localizer);

  rq::shell::Options options;
  options.title = "Router Quenlor " + std::string(rq::settings::MakerHandle());
  options.assets = [](std::string_view path) -> std::optional<std::string_view> {
    if (const auto* file = rq_frontend::Find(path)) return file->data;
    return std::nullopt;
  };
  options.onStartup = [app](rq::shell::Context& context) { app->OnStartup(context); };
  options.bound = app;

  rq::Status result;
  if (args.serve) {
    rq::shell::ServeOptions serve;
    serve.port = args.port;
    serve.onListening = [](const std::string& url) {
      std::printf("%s\n", url.c_str());
      std::fflush(stdout);
    };
    result = rq::shell::Serve(options, serve);
  } else {
    result = rq::shell::RunWindow(options);
  }
  if (!result) std::fprintf(stderr, "Error: %s\n", result.error().Text().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Closing the window ends the process at once, also in the middle of a run.
  _exit(0);
}
