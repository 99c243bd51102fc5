// Browser mode: the page and its bridge over HTTP and one WebSocket on
// 127.0.0.1, all on the thread that called Serve.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>  // before Boost 1.74, whose asio uses std::exchange without it
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>


#include "i18n/format.h"
#include "i18n/system.h"
#include "shell/assets.h"
#include "shell/beast.h"
#include "shell/bridge.h"
#include "shell/kit.h"

namespace rq::shell {
namespace {

using namespace net;  // asio, beast, http, websocket, tcp

// A connection that sends no complete request for this long is closed; the
// page's own requests come in well under a second.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Request headers past this size are refused; the page sends a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// One page message at most; a call's arguments are a few short strings.
constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;
constexpr std::size_t kTokenBytes = 16;
// The close code a page gets when a newer page (a reload, another tab) takes
// the bridge over; the page's bridge.ts knows it (private range 4000-4999).
constexpr std::uint16_t kTakenOverCode = 4000;
constexpr const char* kTakenOverReason = "taken over by a newer page";

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

Result<std::string> RandomToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot draw the page token: " + sys::ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Compares without an early exit, so timing tells nothing about the token.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class Server;

// A page connected over the WebSocket; the newest one whose handshake has
// succeeded is the server's page. Enqueue may be called from any thread;
// everything else runs on the server's thread.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(tcp::socket socket, Server& server) : ws_(std::move(socket)), server_(server) {}
  void Start(http::request<http::empty_body> request);
  bool Enqueue(std::string message);
  void Close();
  // A newer page has taken over: nothing more is sent to or taken from this
  // one, and it gets a close frame with kTakenOverCode once the write under
  // way is done. The close handshake has the stream's handshake time limit.
  void Retire();

 private:
  void ReadNext();
  void WriteNext();
  void SendClose();
  void Ended();

  websocket::stream<beast::tcp_stream> ws_;
  Server& server_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  std::mutex mu_;
  std::deque<std::string> out_;  // guarded by mu_
  bool writing_ = false;         // guarded by mu_
  bool open_ = true;             // guarded by mu_
  bool retired_ = false;         // guarded by mu_
  std::string current_;          // the message being written; server thread only
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}
  void Start() { ReadNext(); }

 private:
  void ReadNext();
  void Handle();
  void Respond(http::status status, std::string_view type, std::string body);

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
};

class Server final : public Context {
 public:
  explicit Server(const Options& options)
      : options_(options),
        signals_(io_, SIGINT, SIGTERM),
        acceptor_(io_),
        bridge_(options.bound, [this](std::string m) { return SendToPage(std::move(m)); },
                [this](std::string_view op, const nlohmann::json&) { OnOp(op); }) {}

  Status Run(const ServeOptions& serve) {
    auto token = RandomToken();
    if (!token) return Fail(token.error());
    token_ = *token;
    beast::error_code ec;
    tcp::endpoint at(asio::ip::address_v4::loopback(), serve.port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return Fail(Format("cannot listen on 127.0.0.1:%d: %s", {std::int64_t{serve.port}, ec.message()}));
    port_ = acceptor_.local_endpoint().port();
    hosts_ = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
    RelayContext& relay = RelayContext::Make(*this);
    if (options_.onStartup) options_.onStartup(relay);
    if (serve.onListening) serve.onListening(Format("http://127.0.0.1:%d/%s/", {std::int64_t{port_}, token_}));
    signals_.async_wait([this](const beast::error_code& e, int) {
      if (!e) Stop();
    });
    Accept();
    io_.run();
    relay.Detach();
    return {};
  }

  // Context
  void EventsEmit(std::string_view name, const nlohmann::json& data) override { bridge_.Emit(name, data); }
  void WindowSetTitle(std::string_view title) override {
    bridge_.EmitOp("WindowSetTitle", nlohmann::json::array({title}));
  }

  const std::string& Token() const { return token_; }
  bool KnownHost(std::string_view host) const { return host == hosts_[0] || host == hosts_[1]; }
  bool KnownOrigin(std::string_view origin) const {
    return origin.starts_with("http://") && KnownHost(origin.substr(7));
  }
  std::optional<std::string> Asset(std::string_view path) const {
    if (!options_.assets) return std::nullopt;
    auto data = options_.assets(path);
    if (!data) return std::nullopt;
    return std::string(*data);
  }
  Bridge& bridge() { return bridge_; }

  // A page whose handshake has just succeeded is the page: one that was there
  // is retired, and what is sent from now on waits for the new page's Ready.
  // Called before the new page's first read: nothing it sends reaches the
  // bridge before it is the page.
  void Attach(const std::shared_ptr<PageSocket>& page) {
    bridge_.Reset();  // before the page is reachable, so nothing skips the queue
    std::shared_ptr<PageSocket> previous;
    {
      std::lock_guard lock(pageMu_);
      previous = std::exchange(page_, page);
    }
    if (previous) previous->Retire();
  }
  void Detach(const PageSocket* page) {
    {
      std::lock_guard lock(pageMu_);
      if (page_.get() != page) return;
      page_.reset();
    }
    bridge_.Reset();
  }

  void Stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    std::shared_ptr<PageSocket> page;
    {
      std::lock_guard lock(pageMu_);
      page = page_;
    }
    if (page) page->Close();
    io_.stop();
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) std::make_shared<HttpSession>(std::move(socket), *this)->Start();
      Accept();
    });
  }

  bool SendToPage(std::string message) {
    std::lock_guard lock(pageMu_);
    return page_ && page_->Enqueue(std::move(message));
  }

  // The browser does the window ops itself (title, opening addresses) or has
  // none (minimise, drag); only Quit concerns the server.
  void OnOp(std::string_view op) {
    if (op == "Quit") {
      Stop();
    } else if (op != "WindowSetTitle" && op != "WindowMinimise" && op != "BrowserOpenURL" &&
               op != "WindowStartDrag") {
      std::cerr << "bridge: ignored unknown op " << op << '\n';
    }
  }

  const Options& options_;
  asio::io_context io_{1};
  asio::signal_set signals_;
  tcp::acceptor acceptor_;
  Bridge bridge_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::array<std::string, 2> hosts_;
  std::mutex pageMu_;
  std::shared_ptr<PageSocket> page_;  // guarded by pageMu_
};

void PageSocket::Start(http::request<http::empty_body> request) {
  request_ = std::move(request);
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMessageLimit);
  ws_.async_accept(request_, [self = shared_from_this()](const beast::error_code& ec) {
    // Refused (Beast has answered it): it never was the page.
    if (ec) return self->Ended();
    self->server_.Attach(self);
    self->ReadNext();
  });
}

void PageSocket::ReadNext() {
  ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
    if (ec) return self->Ended();
    std::string text = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    bool retired;
    {
      std::lock_guard lock(self->mu_);
      retired = self->retired_;
    }
    // A retired page's late messages (an answer, a Ready) are not the newer page's.
    if (!retired) self->server_.bridge().Receive(text);
    self->ReadNext();  // until its close handshake ends
  });
}

bool PageSocket::Enqueue(std::string message) {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  out_.push_back(std::move(message));
  if (!writing_) {
    writing_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  }
  return true;
}

void PageSocket::WriteNext() {
  {
    std::lock_guard lock(mu_);
    if (retired_) {
      // writing_ stays set: the close frame is this stream's last write.
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->SendClose(); });
      return;
    }
    if (out_.empty() || !open_) {
      writing_ = false;
      return;
    }
    current_ = std::move(out_.front());
    out_.pop_front();
  }
  ws_.text(true);
  ws_.async_write(asio::buffer(current_), [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
    if (ec) return self->Ended();
    self->WriteNext();
  });
}

void PageSocket::Close() {
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

void PageSocket::Retire() {
  std::lock_guard lock(mu_);
  if (retired_) return;
  retired_ = true;
  open_ = false;
  out_.clear();
  // With a write under way, WriteNext sends the close when it is done.
  if (!writing_) {
    writing_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->SendClose(); });
  }
}

void PageSocket::SendClose() {
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(kTakenOverCode), kTakenOverReason),
                  [self = shared_from_this()](const beast::error_code&) {
                    // The pending read ends once the page answers the close (or
                    // the time limit passes); it then detaches nothing, since
                    // this page is no longer the server's.
                  });
}

void PageSocket::Ended() {
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  server_.Detach(this);
}

void HttpSession::ReadNext() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  stream_.expires_after(kRequestTimeout);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
    if (ec) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    self->Handle();
  });
}

void HttpSession::Handle() {
  auto& request = parser_->get();
  // Host and Origin checks keep other sites' pages (DNS rebinding, cross-site
  // WebSockets) away from the bridge even if they learnt the port.
  if (!server_.KnownHost(View(request[http::field::host])))
    return Respond(http::status::forbidden, "text/plain; charset=utf-8", "forbidden host\n");
  std::string_view target = View(request.target());
  const std::string prefix = "/" + server_.Token() + "/";
  if (target.size() < prefix.size() || !SameSecret(target.substr(0, prefix.size()), prefix))
    return Respond(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
  auto path = PagePath(target.substr(prefix.size()));
  if (!path) return Respond(http::status::bad_request, "text/plain; charset=utf-8", "bad path\n");

  if (*path == "bridge") {
    if (!websocket::is_upgrade(request))
      return Respond(http::status::upgrade_required, "text/plain; charset=utf-8", "WebSocket only\n");
    if (!server_.KnownOrigin(View(request[http::field::origin])))
      return Respond(http::status::forbidden, "text/plain; charset=utf-8", "forbidden origin\n");
    // The working page stays until this one's handshake has succeeded.
    std::make_shared<PageSocket>(stream_.release_socket(), server_)->Start(parser_->release());
    return;
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return Respond(http::status::method_not_allowed, "text/plain; charset=utf-8", "GET only\n");
  auto data = server_.Asset(*path);
  if (!data) return Respond(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
  Respond(http::status::ok, MimeType(*path), std::move(*data));
}

void HttpSession::Respond(http::status status, std::string_view type, std::string body) {
  auto& request = parser_->get();
  response_ = {};
  response_.version(request.version());
  response_.result(status);
  response_.set(http::field::content_type, std::string(type));
  response_.set(http::field::cache_control, "no-store");
  response_.set("X-Content-Type-Options", "nosniff");
  // The address holds the token: never hand it to another site as a referrer.
  response_.set("Referrer-Policy", "no-referrer");
  response_.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    response_.content_length(body.size());
  } else {
    response_.body() = std::move(body);
    response_.prepare_payload();
  }
  http::async_write(stream_, response_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
    if (ec || !self->response_.keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    self->ReadNext();
  });
}

}  // namespace

Status Serve(const Options& options, const ServeOptions& serve) {
  Server server(options);
  return server.Run(serve);
}

}  // namespace rq::shell
