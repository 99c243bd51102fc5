// The message dispatch shared by both front doors of the kit: page messages
// in, answers, events and kit ops out, with the queue that holds events until
// the page has installed its receiver.
//   page -> kit:  {"id":N,"method":"Name","args":[...]}  |  {"op":"Name","args":[...]}
//   kit -> page:  {"id":N,"result":...} | {"id":N,"error":"text"}
//                 {"event":"name","data":...} | {"op":"Name","args":[...]}
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/kit.h"

namespace rq::shell {

// Hands one message (JSON text) to the page; false when no page can take it
// now (the message is then queued again). Called with the bridge's lock held:
// it must not block and must not call back into the Bridge.
using Sender = std::function<bool(std::string message)>;
// A window operation asked for by the page (any op but Ready), with its args
// list. Called on the thread that called Receive, without the lock.
using OpHandler = std::function<void(std::string_view op, const nlohmann::json& args)>;

// JSON text of a value; never throws (invalid UTF-8 becomes U+FFFD).
std::string Encode(const nlohmann::json& value);

class Bridge {
 public:
  // bound may be null (every method is then unknown); it must outlive the Bridge.
  Bridge(Bound* bound, Sender send, OpHandler onOp);

  // Handles one page message: a call runs Bound::Call on this thread and its
  // answer is sent; Ready flushes the queue, then calls Bound::PageArrived;
  // other ops go to the OpHandler.
  // Malformed messages are logged on stderr and ignored.
  void Receive(std::string_view text);

  // Sends, or queues until the page is ready, an event / a kit op. Any thread.
  void Emit(std::string_view name, const nlohmann::json& data);
  void EmitOp(std::string_view op, const nlohmann::json& args);

  // A new page is coming (reload, new connection): queue until it says Ready.
  void Reset();
  bool IsReady() const;

 private:
  void Answer(const nlohmann::json& id, std::string_view method, const nlohmann::json& args);
  void Deliver(std::string message);  // lock held
  void Reply(std::string message);

  Bound* bound_;
  Sender send_;
  OpHandler onOp_;
  mutable std::mutex mu_;
  bool ready_ = false;
  std::deque<std::string> pending_;
};

// The Context handed to the application: forwards to a door while it runs
// and drops calls once the door has detached it, so an application thread
// still emitting as the window closes touches nothing freed. A door makes one
// with Make and never frees it (a few bytes per run of the kit).
class RelayContext final : public Context {
 public:
  static RelayContext& Make(Context& target);
  void EventsEmit(std::string_view name, const nlohmann::json& data) override;
  void WindowSetTitle(std::string_view title) override;
  // Blocks while a forwarded call is running; afterwards every call is dropped.
  void Detach();

 private:
  explicit RelayContext(Context& target) : target_(&target) {}
  std::mutex mu_;
  Context* target_;  // guarded by mu_
};

}  // namespace rq::shell
