// File transfers of the telnet transport: the tool listens on a free local
// port, the device's nc connects back, and one worker thread moves the bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "i18n/catalogue.h"
#include "i18n/error.h"
#include "transport/netcat_listener.h"
#include "transport/telnet_socket.h"
#include "transport/transport.h"

namespace rq::transport::netcat {

// Fixed defaults: a whole partition image over a slow device link.
constexpr std::int64_t kDownloadSeconds = 120;
constexpr std::int64_t kUploadSeconds = 180;
constexpr std::size_t kBlockSize = 256 * 1024;

// How a worker ended: text is empty on success. local: the local file
// failed (its path and the system's reason are in text), which is then the
// cause of whatever the device's side reports.
struct Outcome {
  std::string text;
  bool local = false;
};

// One transfer's worker thread: takes the connection that proves itself with
// token (Listener::AcceptProven), then moves the file. Destruction closes the
// listener, cancels the copy and joins the thread, so the worker never
// outlives the transfer.
class Worker {
 public:
  enum class Direction { Receive, Send };
  static std::unique_ptr<Worker> Start(Direction direction, std::shared_ptr<Listener> listener,
                                       std::string localPath, std::int64_t seconds, net::IpAddress device,
                                       std::string token);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The outcome once the worker has ended, or nullopt when the deadline passes first.
  std::optional<Outcome> WaitDone(net::Clock::time_point deadline);
  // Ends the worker soon (its accept and copy watch this) and waits for it.
  // A local failure that came first stays the outcome.
  Outcome StopAndWait();

 private:
  struct State;
  explicit Worker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// What a transfer needs of the telnet transport.
struct Device {
  const i18n::Catalogue& catalogue;
  std::string localIP;      // the address the device connects back to
  net::IpAddress address;   // only connections from here are taken
  std::function<Result<std::string>(const std::string& command, std::int64_t seconds)> run;
};

// The device's side of a transfer sends the token first, so that only its
// own nc is taken (busybox nc half-closes when its input ends, and keeps
// receiving). The pipeline's status is nc's alone, and nc ends with 0 after a
// cat that failed at the start (a directory) or mid-way (a read error,
// killed): the download command therefore also writes cat's own status to
// the terminal, on a line of kCatStatus and the number, after the file.
inline constexpr std::string_view kCatStatus = "rq-cat-status:";
std::string DownloadCommand(const std::string& devicePath, const std::string& localIP, int port,
                            std::string_view token);
std::string UploadCommand(const std::string& localIP, int port, const std::string& devicePath,
                          std::string_view token);
// The text of cat's failure from the download command's output: the path,
// cat's status and the device's messages; nullopt when cat succeeded. A
// missing status line is a failure too.
std::optional<std::string> CatFailure(std::string_view devicePath, std::string_view output);

// Fails with "transport.netcatRecvFailed" and CatFailure's text when the
// device's cat failed; the partial local file stays. A local failure (the
// disk full or read-only) is told in place of what it made the device report.
Status Download(const Device& device, const std::string& devicePath, const std::string& localPath, Timeout timeout);
Status Upload(const Device& device, const std::string& localPath, const std::string& devicePath, Timeout timeout);

}  // namespace rq::transport::netcat
