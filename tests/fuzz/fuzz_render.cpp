// Any text renders without a crash; a text without "{{" comes back unchanged,
// and a placeholder's value is never expanded a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "workflow/runner.h"

namespace {

namespace fs = std::filesystem;

rq::workflow::Runner& TheRunner() {
  static rq::workflow::Runner* runner = [] {
    std::string pattern = (fs::temp_directory_path() / "rq-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    auto profile = std::make_shared<rq::profile::Profile>();
    profile->name = "Fuzz Router";
    profile->id = "fuzz-router";
    profile->install_method = "stock";
    profile->installMethodText = "Stock";
    rq::workflow::RunnerEnvironment env;
    env.tempDir = pattern;
    env.findArchive = [] { return std::string(); };
    std::map<std::string, rq::profile::Endpoint> endpoints = {{"main", {"127.0.0.1", 22, "root", "pw"}}};
    auto* r = new rq::workflow::Runner(profile, endpoints, pattern, rq::Journal(),
                                       [](const std::string&, const std::string&) { return false; }, nullptr, env);
    std::atexit([] {
      TheRunner().Cleanup();
    });
    r->Context().artifacts["fw"] = "/tmp/fw.bin";
    return r;
  }();
  return *runner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& ctx = TheRunner().Context();
  std::string input(reinterpret_cast<const char*>(data), size);
  // The head (up to the first newline) becomes a variable's value.
  auto cut = input.find('\n');
  std::string value = cut == std::string::npos ? std::string() : input.substr(0, cut);
  std::string text = cut == std::string::npos ? input : input.substr(cut + 1);
  ctx.vars["v"] = value;
  std::string out = ctx.Render(text);
  if (text.find("{{") == std::string::npos && out != text) std::abort();
  if (text == "{{vars.v}}" && out != value) std::abort();
  return 0;
}
