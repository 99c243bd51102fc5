// The kit's bridge in both front doors:
//   bench_bridge serve   call round trip and "log" events per second over the WebSocket
//   bench_bridge window  the same in the desktop window (measured by the page), the
//                        time from start to the page's first paint, and the resident
//                        memory of the whole process tree (needs a display: Xvfb)
// Prints "NAME VALUE" lines; bench/bridge.sh runs them with the bare WebKitGTK
// peer and prints the ratios.
#include <utility>  // before Boost 1.74's asio, which needs std::exchange

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "bench/bridge_common.h"
#include "shell/beast.h"
#include "shell/kit.h"

namespace {

using namespace rq::shell::net;  // asio, beast, websocket, tcp
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 5000;
constexpr int kWarmCalls = 200;
constexpr int kEvents = 10000;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One journal line as the application sends it.
json LogView(int i) {
  return {{"level", "remote"}, {"timestamp", "12:34:56"},
          {"message", "mtd write /tmp/build/firmware.bin firmware: block " + std::to_string(i)}};
}

class EchoBound : public rq::shell::Bound {
 public:
  rq::Result<json> Call(std::string_view method, const json& args) override {
    if (onCall) onCall(method, args);
    return args;
  }
  std::function<void(std::string_view, const json&)> onCall;
};

int BenchServe() {
  EchoBound bound;
  rq::shell::Options options;
  options.bound = &bound;
  options.assets = [](std::string_view) { return std::optional<std::string_view>(); };
  std::promise<std::string> listening;
  std::promise<rq::shell::Context*> started;
  options.onStartup = [&](rq::shell::Context& c) { started.set_value(&c); };
  rq::shell::ServeOptions serve;
  serve.onListening = [&](const std::string& url) { listening.set_value(url); };
  auto server = std::async(std::launch::async, [&] { return rq::shell::Serve(options, serve); });
  std::string url = listening.get_future().get();
  rq::shell::Context* context = started.get_future().get();
  auto colon = url.find(':', 5), slash = url.find('/', colon);
  std::string host = url.substr(7, slash - 7), target = url.substr(slash) + "bridge";
  int port = std::stoi(url.substr(colon + 1, slash - colon - 1));

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(beast::http::field::origin, "http://" + host); }));
  ws.handshake(host, target);
  ws.write(asio::buffer(std::string(R"({"op":"Ready"})")));
  beast::flat_buffer buffer;
  auto call = [&](int i) {
    ws.write(asio::buffer(json{{"id", i}, {"method", "Echo"}, {"args", {i, "ru"}}}.dump()));
    buffer.clear();
    ws.read(buffer);
  };
  for (int i = 0; i < kWarmCalls; ++i) call(i);
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) call(i);
  std::printf("serve_roundtrip_us %.1f\n", Since(t0) * 1e6 / kCalls);

  t0 = Clock::now();
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) context->EventsEmit("log", LogView(i));
  });
  for (int i = 0; i < kEvents; ++i) {
    buffer.clear();
    ws.read(buffer);
  }
  std::printf("serve_events_per_s %.0f\n", kEvents / Since(t0));
  emitter.join();
  ws.write(asio::buffer(std::string(R"({"op":"Quit"})")));
  return server.get() ? 0 : 1;
}

std::string BenchPage() {
  return std::string(R"(<!doctype html><html style="background:#09090b"><body style="color:#fafafa;font:14px monospace">)") +
         rq::bench::kStaticBody + R"(<script>
const post = (m) => webkit.messageHandlers.bridge.postMessage(JSON.stringify(m));
let next = 1, events = 0;
const waiting = new Map();
const call = (method, ...args) => new Promise((r) => { const id = next++; waiting.set(id, r); post({ id, method, args }); });
window.__rqReceive = (m) => {
  if ('id' in m) { const r = waiting.get(m.id); waiting.delete(m.id); if (r) r(m); return; }
  if (m.event === 'log' && ++events === )" + std::to_string(kEvents) + R"() call('EventsDone');
  if (m.event === 'quit') post({ op: 'Quit' });
};
post({ op: 'Ready' });
requestAnimationFrame(() => requestAnimationFrame(async () => {
  await call('Painted');
  for (let i = 0; i < )" + std::to_string(kWarmCalls) + R"(; i++) await call('Echo', i, 'ru');
  const t0 = performance.now();
  for (let i = 0; i < )" + std::to_string(kCalls) + R"(; i++) await call('Echo', i, 'ru');
  await call('RoundTrip', (performance.now() - t0) * 1000 / )" + std::to_string(kCalls) + R"();
}));
</script></body></html>)";
}

int BenchWindow(Clock::time_point start) {
  const std::string page = BenchPage();
  EchoBound bound;
  rq::shell::Context* context = nullptr;
  std::thread emitter;
  Clock::time_point eventsStart;
  bound.onCall = [&](std::string_view method, const json& args) {
    if (method == "Painted") {
      std::printf("window_first_paint_ms %.1f\n", Since(start) * 1e3);
    } else if (method == "RoundTrip") {
      std::printf("window_roundtrip_us %.1f\n", args.at(0).get<double>());
      std::printf("window_tree_rss_mib %.1f\n", rq::bench::TreeRssMiB());
      eventsStart = Clock::now();
      emitter = std::thread([&] {
        for (int i = 0; i < kEvents; ++i) context->EventsEmit("log", LogView(i));
      });
    } else if (method == "EventsDone") {
      std::printf("window_events_per_s %.0f\n", kEvents / Since(eventsStart));
      context->EventsEmit("quit", nullptr);
    }
    std::fflush(stdout);
  };
  rq::shell::Options options;
  options.title = "bench";
  options.bound = &bound;
  options.programName = "rq-bridge-bench";
  options.assets = [&](std::string_view path) -> std::optional<std::string_view> {
    if (path == "index.html") return std::string_view(page);
    return std::nullopt;
  };
  options.onStartup = [&](rq::shell::Context& c) { context = &c; };
  auto status = rq::shell::RunWindow(options);
  if (emitter.joinable()) emitter.join();
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto start = Clock::now();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return BenchServe();
  if (mode == "window") return BenchWindow(start);
  std::fprintf(stderr, "usage: bench_bridge serve|window\n");
  return 2;
}
