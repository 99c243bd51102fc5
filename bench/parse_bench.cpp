// Profile parsing on large documents against nlohmann::json::parse of the same
// text in the same run: a profile of a million steps, one connection of 100k
// keys, and 100k steps that carry options. Prints absolute figures, then
// "ratio NAME VALUE" (the peer's time divided by ours: above 1 is faster).
//   bench_parse [STEPS [KEYS [OPTION_STEPS]]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "profile/parser.h"

namespace {

// Best of several runs: the scheduler only ever slows a run down.
constexpr int kRuns = 3;

std::string Head(const std::string& connection) {
  return R"({"name": "Bench", "install_method": "stock", "connections": {"main": )" + connection + "}, ";
}

std::string ManySteps(long steps) {
  std::string text = Head(R"({"transport": "ssh", "host": "127.0.0.1", "port": 22})");
  text += R"("phases": [{"id": "p", "connection": "main", "steps": [)";
  for (long i = 0; i < steps; ++i) text += i ? R"(,{"type":"x"})" : R"({"type":"x"})";
  return text + "]}]}";
}

std::string ManyKeys(long keys) {
  std::string connection = R"({"transport": "ssh")";
  for (long i = 0; i < keys; ++i) connection += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
  return Head(connection + "}") + R"("phases": [])" + "}";
}

std::string StepsWithOptions(long steps) {
  std::string text = Head(R"({"transport": "ssh", "host": "127.0.0.1", "port": 22})");
  text += R"("phases": [{"id": "p", "connection": "main", "steps": [)";
  for (long i = 0; i < steps; ++i) {
    if (i) text += ",";
    text += R"({"id": "s)" + std::to_string(i) +
            R"(", "type": "run_command", "label": "Read the flash table", "command": "cat /proc/mtd",
               "timeout": 60, "capture_variable": "firmware_mtd", "capture_regex": "(mtd[0-9]+): \"firmware\"",
               "source": {"kind": "file", "path": "/tmp/fw.bin", "offset": 4096}, "flags": [true, false, null]})";
  }
  return text + "]}]}";
}

struct Figure {
  double seconds = 1e9;
  long peakKb = 0;  // resident growth at the peak of one run
};

Figure Measure(const std::function<bool()>& once) {
  Figure f;
  for (int i = 0; i < kRuns; ++i) {
    malloc_trim(0);  // what an earlier run freed would hide this run's growth
    rq::bench::ResetPeakRss();
    long before = rq::bench::StatusKb("VmRSS:");
    auto start = rq::bench::Clock::now();
    if (!once()) {
      std::fprintf(stderr, "parse failed\n");
      std::exit(1);
    }
    f.seconds = std::min(f.seconds, rq::bench::Seconds(start));
    f.peakKb = std::max(f.peakKb, rq::bench::StatusKb("VmHWM:") - before);
  }
  return f;
}

long Arg(int argc, char** argv, int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"steps", ManySteps(Arg(argc, argv, 1, 1000000))},
      {"keys", ManyKeys(Arg(argc, argv, 2, 100000))},
      {"options", StepsWithOptions(Arg(argc, argv, 3, 100000))},
  };
  std::vector<std::string> ratios;
  for (const auto& c : cases) {
    Figure ours = Measure([&] { return rq::profile::Parse(c.text, "pw").has_value(); });
    Figure peer = Measure([&] { return !nlohmann::json::parse(c.text).is_discarded(); });
    std::printf("parse %-7s %6.1f MB: ours %8.3f s %6ld MiB  nlohmann %8.3f s %6ld MiB\n", c.name,
                static_cast<double>(c.text.size()) / 1e6, ours.seconds, ours.peakKb / 1024, peer.seconds,
                peer.peakKb / 1024);
    char line[96];
    std::snprintf(line, sizeof line, "ratio parse_%s %.3f", c.name, peer.seconds / ours.seconds);
    ratios.emplace_back(line);
  }
  for (const auto& r : ratios) std::printf("%s\n", r.c_str());
  return 0;
}
