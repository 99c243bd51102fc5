// A page's side of the browser mode's bridge over a real WebSocket, for the
// tests of the kit and of the App behind it. Every read blocks for at most
// kReadLimit, so a hung server fails a test instead of hanging it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/beast.h"

namespace rq::testing {

namespace page_net = shell::net;

constexpr auto kReadLimit = std::chrono::seconds(5);

// For the tests' plain sockets. Asio's blocking reads wait again when the
// time-out strikes, so the WebSocket reads below keep their own deadline.
inline void SetReadTimeout(page_net::tcp::socket& socket) {
  timeval tv{static_cast<time_t>(kReadLimit.count()), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using PageSocket = page_net::websocket::stream<page_net::tcp::socket>;

// The address a served page reached: http://127.0.0.1:PORT/TOKEN/.
struct PageAddress {
  int port = 0;
  std::string token, host;

  static PageAddress Parse(const std::string& url) {
    auto colon = url.find(':', 5);
    auto slash = url.find('/', colon);
    PageAddress a;
    a.port = std::stoi(url.substr(colon + 1, slash - colon - 1));
    a.token = url.substr(slash + 1, url.size() - slash - 2);
    a.host = "127.0.0.1:" + std::to_string(a.port);
    return a;
  }
};

// A page's bridge socket, as a page of this server opens it; null when refused.
inline std::unique_ptr<PageSocket> OpenPage(page_net::asio::io_context& io, const PageAddress& at) {
  using namespace page_net;
  auto ws = std::make_unique<PageSocket>(io);
  ws->next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(at.port)});
  SetReadTimeout(ws->next_layer());
  ws->set_option(websocket::stream_base::decorator(
      [origin = "http://" + at.host](websocket::request_type& r) { r.set(http::field::origin, origin); }));
  beast::error_code ec;
  ws->handshake(at.host, "/" + at.token + "/bridge", ec);
  if (ec) return nullptr;
  return ws;
}

inline void SendJson(PageSocket& ws, const nlohmann::json& message) {
  ws.write(page_net::asio::buffer(message.dump()));
}

// One message within kReadLimit: the error, or "timed out" after the limit.
inline page_net::beast::error_code ReadWithin(PageSocket& ws, page_net::beast::flat_buffer& buffer) {
  using namespace page_net;
  auto& io = static_cast<asio::io_context&>(ws.get_executor().context());
  std::optional<beast::error_code> result;
  ws.async_read(buffer, [&](const beast::error_code& ec, std::size_t) { result = ec; });
  io.restart();
  io.run_for(kReadLimit);
  if (result) return *result;
  beast::error_code ignored;
  ws.next_layer().cancel(ignored);
  io.restart();
  io.run();  // the cancelled read's handler
  return asio::error::timed_out;
}

inline nlohmann::json NextJson(PageSocket& ws) {
  page_net::beast::flat_buffer buffer;
  if (auto ec = ReadWithin(ws, buffer)) throw page_net::beast::system_error(ec);
  return nlohmann::json::parse(page_net::beast::buffers_to_string(buffer.data()));
}

// Reads up to the first message with this "event" (or this "id" for a
// number) and returns it; what came before goes to `before`.
inline nlohmann::json NextMatching(PageSocket& ws, const nlohmann::json& eventOrId,
                                   std::vector<nlohmann::json>* before = nullptr) {
  const char* field = eventOrId.is_number() ? "id" : "event";
  for (;;) {
    nlohmann::json m = NextJson(ws);
    if (m.contains(field) && m[field] == eventOrId) return m;
    if (before) before->push_back(std::move(m));
  }
}

// Reads until the server has closed the bridge; the close frame's code, or
// -1 when the connection ended without one.
inline int ClosedWith(PageSocket& ws) {
  page_net::beast::flat_buffer buffer;
  page_net::beast::error_code ec;
  while (!ec) {
    buffer.clear();
    ec = ReadWithin(ws, buffer);
  }
  return ec == page_net::websocket::error::closed ? static_cast<int>(ws.reason().code) : -1;
}

}  // namespace rq::testing
