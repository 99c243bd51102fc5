// Any transform list on any bytes gives a buffer of the same length or an
// error, never a crash, and the same outcome each time it runs. The input's
// head is decoded into up to four transforms; the rest is the buffer they edit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "workflow/transforms.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the input's head byte by byte; zeros once it runs out.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A small signed number, so offsets land near the buffer's edges.
  std::int64_t Small() { return static_cast<std::int8_t>(Byte()); }
  std::string Text(std::size_t max) {
    std::string out;
    for (std::size_t n = Byte() % (max + 1); n > 0 && pos_ < size_; --n) out.push_back(static_cast<char>(Byte()));
    return out;
  }
  std::span<const std::uint8_t> Rest() const { return {data_ + pos_, size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct World {
  fs::path dir;
  std::string sideFile;
  std::unique_ptr<rq::workflow::Runner> runner;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    std::string pattern = (fs::temp_directory_path() / "rq-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    w->dir = pattern;
    w->sideFile = (w->dir / "side.bin").string();
    std::ofstream(w->sideFile, std::ios::binary) << std::string("SIDE\0FILE-0123456789", 20);
    auto profile = std::make_shared<rq::profile::Profile>();
    profile->name = "fuzz";
    profile->id = "fuzz";
    rq::workflow::RunnerEnvironment env;
    env.tempDir = w->dir;
    env.findArchive = [] { return std::string(); };
    w->runner = std::make_unique<rq::workflow::Runner>(
        profile, std::map<std::string, rq::profile::Endpoint>{}, w->dir.string(), rq::Journal(),
        [](const std::string&, const std::string&) { return false; }, nullptr, env);
    std::atexit([] {
      World& w = TheWorld();
      w.runner->Cleanup();
      std::error_code ec;
      fs::remove_all(w.dir, ec);
    });
    return w;
  }();
  return *world;
}

json Pattern(Reader& in) {
  json t = json::object();
  std::uint8_t how = in.Byte();
  if (how & 1) t["pattern_ascii"] = in.Text(4);
  if (how & 2) t["pattern_hex"] = in.Text(6);
  return t;
}

json Transform(Reader& in, const World& world) {
  static const char* const kCharsets[] = {"alnum", "hex", "digits", "alpha", "HEX", ""};
  json t;
  switch (in.Byte() % 5) {
    case 0:
      t = Pattern(in);
      t["type"] = "replace_constant_after_pattern";
      t["value"] = in.Text(8);
      break;
    case 1:
      t = Pattern(in);
      t["type"] = "replace_random_after_pattern";
      t["randomize_suffix_length"] = in.Small();
      t["charset"] = kCharsets[in.Byte() % 6];
      break;
    case 2:
      t = {
          {"type", "copy_slice"}, {"source_offset", in.Small()}, {"target_offset", in.Small()}, {"length", in.Small()}};
      if (in.Byte() & 1) t["source"] = {{"kind", "absolute"}, {"path", world.sideFile}};
      break;
    case 3:
      t = {{"type", "write_hex_from_variable"},
           {"variable", "v"},
           {"target_offset", in.Small()},
           {"delta_last_byte", in.Small()}};
      break;
    default:
      t = {{"type", in.Text(3)}};
      break;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  Reader in(data, size);
  rq::workflow::RunContext& ctx = world.runner->Context();
  ctx.vars["v"] = in.Text(14);
  json list = json::array();
  for (int n = in.Byte() % 5; n > 0; --n) list.push_back(Transform(in, world));
  std::vector<const json*> transforms;
  for (const auto& t : list) transforms.push_back(&t);

  // Edited in place, as both patch steps do; twice, to see that nothing
  // carries over from one run of a list to the next.
  const std::span<const std::uint8_t> bytes = in.Rest();
  rq::workflow::Bytes first(bytes.begin(), bytes.end()), second = first;
  auto done = rq::workflow::TransformInPlace(*world.runner, first, transforms);
  if (!done) (void)done.error().Text();
  if (first.size() != bytes.size()) std::abort();
  auto again = rq::workflow::TransformInPlace(*world.runner, second, transforms);
  if (again.has_value() != done.has_value()) std::abort();
  const bool random = std::any_of(list.begin(), list.end(),
                                  [](const json& t) { return t.value("type", "") == "replace_random_after_pattern"; });
  if (done && !random && first != second) std::abort();
  return 0;
}
