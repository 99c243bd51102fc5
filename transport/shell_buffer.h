// The telnet shell connection: one reader thread reads the socket, filters
// the telnet protocol out (answering negotiation at once) and collects the
// shell's text for the transport's thread to take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "i18n/catalogue.h"
#include "i18n/error.h"
#include "transport/telnet_filter.h"
#include "transport/telnet_socket.h"

namespace rq::transport {

class ShellBuffer {
 public:
  // Takes a connected socket and starts the reader. The reader is joined by
  // Close (or the destructor), so it never outlives the buffer.
  explicit ShellBuffer(sys::UniqueFd connection);
  ~ShellBuffer();
  ShellBuffer(const ShellBuffer&) = delete;
  ShellBuffer& operator=(const ShellBuffer&) = delete;

  // Everything collected since the last call (at most kHoldLimit and one
  // read); never blocks beyond a lock.
  std::string ReadAvailable();
  // True when a notification arrived within the limit (it may be stale).
  bool WaitForData(std::chrono::milliseconds limit);
  // True once the reader has stopped (peer closed, read failure, Close).
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Blocks at most kWriteLimit; failures are ignored (IsClosed tells).
  void WriteBytes(std::string_view bytes);
  void WriteString(std::string_view text) { WriteBytes(text); }
  // Stops and joins the reader, then closes the socket. Idempotent.
  void Close();
  // The device's IP address (the remote end of the connection).
  const net::IpAddress& RemoteAddress() const { return remote_; }

  // How often a silent reader looks at its stop signal (Close also wakes it at once).
  static constexpr std::chrono::seconds kReadDeadline{2};
  // Most the reader holds for the transport: beyond it, it stops reading
  // until bytes are taken, and the device waits (TCP flow control) instead
  // of the memory growing while nobody reads, between commands say.
  static constexpr std::size_t kHoldLimit = std::size_t{1} << 20;
  // A device that takes no bytes for this long is gone; the caller's own time-outs report it.
  static constexpr std::chrono::seconds kWriteLimit{10};
  static constexpr std::size_t kReadSize = 4096;

 private:
  void ReadLoop();
  void Post();
  // Blocks while the held bytes reach kHoldLimit; false once stopped.
  bool WaitForRoom();

  sys::UniqueFd conn_;
  net::IpAddress remote_;
  std::mutex writeLock_;
  std::mutex dataLock_;
  std::string data_;
  std::condition_variable roomCv_;  // with dataLock_: bytes were taken, or Close
  std::mutex notifyLock_;
  std::condition_variable notifyCv_;
  bool pending_ = false;
  std::atomic<bool> closed_{false};
  net::CancelSignal stop_;
  std::once_flag closeOnce_;
  TelnetFilter filter_;  // the reader's only
  std::thread reader_;
};

// Opens the TCP connection to host:port ("[host]:port" for IPv6) within
// timeoutSeconds (10 when zero or less) and starts the buffer's reader.
// Fails with "transport.connectFailed" carrying the address and the cause.
Result<std::unique_ptr<ShellBuffer>> DialShell(const std::string& host, std::int64_t port,
                                               std::int64_t timeoutSeconds, const i18n::Catalogue* catalogue);

}  // namespace rq::transport
