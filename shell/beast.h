// Boost.Asio and Boost.Beast for the browser mode and its tests, with the
// short names both use.
#pragma once

// Boost 1.74's own code trips these under the sanitizers (fences under TSan,
// a Boost.Optional under ASan); they are not about our files.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace rq::shell::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace rq::shell::net
