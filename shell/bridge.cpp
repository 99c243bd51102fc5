#include "shell/bridge.h"

#include <exception>
#include <iostream>
#include <memory>
#include <vector>

namespace rq::shell {
namespace {

using nlohmann::json;

// Page text quoted in log lines is cut, so a hostile page cannot flood stderr.
constexpr std::size_t kLogQuoteLimit = 120;

void LogIgnored(std::string_view why, std::string_view text) {
  std::string quote(text.substr(0, kLogQuoteLimit));
  if (text.size() > kLogQuoteLimit) quote += "...";
  std::cerr << "bridge: ignored page message (" << why << "): " << quote << '\n';
}

// Far beyond any real message (three levels); bounds the recursion of
// copying and freeing what a hostile page might nest.
constexpr int kMaxNesting = 64;

bool NestedTooDeeply(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

json ErrorAnswer(const json& id, std::string text) {
  return json{{"id", id}, {"error", std::move(text)}};
}

}  // namespace

std::string Encode(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Bridge::Bridge(Bound* bound, Sender send, OpHandler onOp)
    : bound_(bound), send_(std::move(send)), onOp_(std::move(onOp)) {}

void Bridge::Receive(std::string_view text) {
  if (NestedTooDeeply(text)) return LogIgnored("nested too deeply", text);
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return LogIgnored("not JSON", text);
  if (!message.is_object()) return LogIgnored("not an object", text);

  if (auto op = message.find("op"); op != message.end()) {
    if (!op->is_string()) return LogIgnored("op is not a string", text);
    const std::string name = op->get<std::string>();
    json args = message.value("args", json::array());
    if (!args.is_array()) return LogIgnored("args is not a list", text);
    if (name == "Ready") {
      {
        std::lock_guard lock(mu_);
        ready_ = true;
        while (ready_ && !pending_.empty()) {
          std::string next = std::move(pending_.front());
          pending_.pop_front();
          Deliver(std::move(next));
        }
      }
      // Without the lock: the bound object emits through this bridge.
      if (bound_) {
        try {
          bound_->PageArrived();
        } catch (const std::exception& e) {
          std::cerr << "bridge: PageArrived failed: " << e.what() << '\n';
        } catch (...) {
          std::cerr << "bridge: PageArrived failed\n";
        }
      }
      return;
    }
    if (onOp_) onOp_(name, args);
    return;
  }

  auto id = message.find("id");
  if (id == message.end()) return LogIgnored("neither a call nor an op", text);
  // Only whole-number ids: the page's promise table is keyed by them.
  if (!id->is_number_integer()) return LogIgnored("id is not a whole number", text);
  auto method = message.find("method");
  if (method == message.end() || !method->is_string())
    return Reply(Encode(ErrorAnswer(*id, "invalid call: method is not a string")));
  json args = message.value("args", json::array());
  if (!args.is_array()) return Reply(Encode(ErrorAnswer(*id, "invalid call: args is not a list")));
  Answer(*id, method->get_ref<const std::string&>(), args);
}

void Bridge::Answer(const json& id, std::string_view method, const json& args) {
  if (bound_ == nullptr || !bound_->Has(method))
    return Reply(Encode(ErrorAnswer(id, "unknown method " + std::string(method))));
  json answer;
  // A throwing method must not take the kit down: the page gets its text.
  try {
    auto result = bound_->Call(method, args);
    answer = result ? json{{"id", id}, {"result", std::move(*result)}}
                    : ErrorAnswer(id, result.error().Text());
  } catch (const std::exception& e) {
    answer = ErrorAnswer(id, "method " + std::string(method) + " failed: " + e.what());
  } catch (...) {
    answer = ErrorAnswer(id, "method " + std::string(method) + " failed");
  }
  Reply(Encode(answer));
}

void Bridge::Emit(std::string_view name, const json& data) {
  std::string message = Encode(json{{"event", name}, {"data", data}});
  std::lock_guard lock(mu_);
  if (ready_ && pending_.empty())
    Deliver(std::move(message));
  else
    pending_.push_back(std::move(message));
}

void Bridge::EmitOp(std::string_view op, const json& args) {
  std::string message = Encode(json{{"op", op}, {"args", args}});
  std::lock_guard lock(mu_);
  if (ready_ && pending_.empty())
    Deliver(std::move(message));
  else
    pending_.push_back(std::move(message));
}

void Bridge::Deliver(std::string message) {
  if (send_ && send_(message)) return;
  // No page to take it: keep it, in front, for the next page that says Ready.
  ready_ = false;
  pending_.push_front(std::move(message));
}

void Bridge::Reply(std::string message) {
  std::lock_guard lock(mu_);
  if (send_) send_(std::move(message));
}

void Bridge::Reset() {
  std::lock_guard lock(mu_);
  ready_ = false;
}

RelayContext& RelayContext::Make(Context& target) {
  // Kept in a registry that is never destroyed, not even at exit, where a
  // late worker could still call through one.
  static std::mutex registryMu;
  static auto* registry = new std::vector<std::unique_ptr<RelayContext>>();
  std::lock_guard lock(registryMu);
  registry->push_back(std::unique_ptr<RelayContext>(new RelayContext(target)));
  return *registry->back();
}

void RelayContext::EventsEmit(std::string_view name, const json& data) {
  std::lock_guard lock(mu_);
  if (target_) target_->EventsEmit(name, data);
}

void RelayContext::WindowSetTitle(std::string_view title) {
  std::lock_guard lock(mu_);
  if (target_) target_->WindowSetTitle(title);
}

void RelayContext::Detach() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

bool Bridge::IsReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

}  // namespace rq::shell
