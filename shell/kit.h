// Our desktop kit: one window (GTK 3 + WebKitGTK) or a loopback browser mode,
// both showing the embedded page and carrying the bridge messages between the
// page and one bound object (see bridge.h for the message forms).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "i18n/error.h"

namespace rq::shell {

// What the application can do back to the page. Thread-safe, never blocks;
// events and ops are delivered in the order of the calls and queued until the
// page has said Ready. Owned by the kit and never freed: calls made after
// RunWindow/Serve returned are dropped (a run worker may still be emitting).
class Context {
 public:
  virtual ~Context() = default;
  virtual void EventsEmit(std::string_view name, const nlohmann::json& data) = 0;
  virtual void WindowSetTitle(std::string_view title) = 0;
};

// The bound object, owned by the caller. Call runs on a kit thread (the GTK
// main thread, or the server's thread), one call at a time; it may take some
// milliseconds and must not block long. A returned error reaches the page as
// the call's rejection with the error's text.
class Bound {
 public:
  virtual ~Bound() = default;
  virtual Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& args) = 0;
  // Whether Call knows the method; the kit answers "unknown method NAME" for
  // the others without calling. The default leaves that to Call.
  virtual bool Has(std::string_view /*method*/) const { return true; }
  // A page has installed its receiver (first load, reload, a newer page that
  // took over) and has had the events queued for it; whatever it must show
  // now is for the bound object to emit. On a kit thread, like Call.
  virtual void PageArrived() {}
};

// Looks up an embedded file by its path below the page root ("index.html",
// "assets/x.js"); nullopt when there is none. Called on a kit thread; the
// kit copies what it serves, so the view need only live during the call.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

struct Options {
  std::string title;
  int width = 490, height = 722, minWidth = 450, minHeight = 652;
  bool resizable = false;
  bool frameless = true;
  std::uint8_t bgR = 9, bgG = 9, bgB = 11, bgA = 255;
  AssetLookup assets;
  // Called once, before the page can make its first call, on the thread that
  // called RunWindow/Serve.
  std::function<void(Context&)> onStartup;
  Bound* bound = nullptr;  // not owned; must outlive RunWindow/Serve
  // Names the per-user data directory, so the page's local storage persists.
  std::string programName = "router-quenlor";
};

// Shows the window and runs the GTK main loop on the calling thread; blocks
// until the window closes (Quit, window close, SIGINT or SIGTERM). Errors: no
// display, the page's process died, or a build without the desktop window
// ("desktop window not built"). Call it at most once per process.
Status RunWindow(const Options& options);

struct ServeOptions {
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  // Called once with the page's address (http://127.0.0.1:PORT/TOKEN/) as
  // soon as the server listens, on the thread that called Serve.
  std::function<void(const std::string& url)> onListening;
};

// Serves the page and the bridge on 127.0.0.1 and runs the server on the
// calling thread; blocks until the page's Quit, SIGINT or SIGTERM. Errors:
// the port cannot be bound.
Status Serve(const Options& options, const ServeOptions& serve);

}  // namespace rq::shell
