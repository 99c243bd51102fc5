// The desktop window under a private Xvfb: geometry, no frame, dark from the
// first paint, the minimal page's bridge calls, window ops, drag, and a
// screenshot kept as an artifact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "rq_shell_test_page_embedded.h"
#include "shell/kit.h"
#include "tests/support/temp_dir.h"

// Last: Xlib defines macros (Status, None, ...) that would clash with ours.
#ifdef RQ_TEST_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status
#endif

namespace rq::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: the first start of WebKit's helper processes under a loaded CI
// machine takes seconds, not the usual few hundred milliseconds.
constexpr auto kPageTimeout = std::chrono::seconds(60);
constexpr auto kStepTimeout = std::chrono::seconds(10);

// Returns a view into the data built into the test binary, or nothing for a path that is not
// there.
std::optional<std::string_view> TestPage(std::string_view path) {
  const auto* file = rq_shell_test_page::Find(path);
  if (file == nullptr) return std::nullopt;
  return file->data;
}

// Lets the driver thread wait for the page's calls: Call records the name and wakes WaitFor, both
// under mu_.
class RecordingBound : public shell::Bound {
 public:
  Result<json> Call(std::string_view method, const json& args) override {
    std::lock_guard lock(mu_);
    // A set, so repeated calls count once and their order is not kept.
    calls_.insert(std::string(method));
    // Kept as JSON text, so a call with the one argument ru is seen as ["ru"].
    if (method == "SetLocale") seenLocale_ = args.dump();
    changed_.notify_all();
    if (method == "CommitHash") return json("ec1f6bb");
    if (method == "LoadProfile") return json{{"name", "Test Router"}, {"connections", json::array()}};
    return json(nullptr);
  }
  bool Has(std::string_view method) const override {
    return method == "CommitHash" || method == "SetLocale" || method == "LoadProfile";
  }
  bool WaitFor(const std::set<std::string>& wanted) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so calls made earlier count. The result is
    // false if some name is still missing at the time limit.
    return changed_.wait_for(lock, kPageTimeout, [&] {
      for (const auto& w : wanted)
        if (!calls_.contains(w)) return false;
      return true;
    });
  }
  std::string SeenLocale() {
    std::lock_guard lock(mu_);
    return seenLocale_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> calls_;
  std::string seenLocale_;
};

// Returns what the command printed, in full. The exit status is dropped and a failed start gives
// an empty text, so callers must judge by the output.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

std::filesystem::path ArtifactsDir() {
  const char* env = std::getenv("RQ_ARTIFACTS_DIR");
  // The variable wins if it is set and not empty; otherwise the folder goes into the build
  // directory.
  std::filesystem::path dir = env && *env ? env : std::filesystem::path(RQ_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// A private X server on a free display, ended by its PID.
class Xvfb {
 public:
  // The server picks its own display and writes the number to the pipe: "99" and a line break
  // become ":99". Display stays empty if anything fails, and the test then skips.
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      // Reached only if Xvfb could not be started. _exit keeps the child from running the test
      // process's exit handlers or flushing its copied buffers.
      _exit(127);
    }
    // The parent must drop its write end. Otherwise the read below would not see the end of the
    // pipe if the child died without writing a number.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // The check matters: kill with -1 would signal every process it may reach. Waiting afterwards
    // reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

#ifdef RQ_TEST_HAVE_X11
struct Geometry {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The test's own X connection, used by the driving thread only.
class XProbe {
 public:
  // XOpenDisplay gives null on failure. The other methods use d_ unchecked, so Ok comes first.
  explicit XProbe(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XProbe() {
    if (d_) XCloseDisplay(d_);
  }
  bool Ok() const { return d_ != nullptr; }

  // The mapped top-level window of that size, if there is one.
  std::optional<Geometry> Find(int width, int height) {
    // XQueryTree lists the root's children from bottom to top. Each match replaces the last one,
    // so of several equal windows the topmost is returned.
    Window root = DefaultRootWindow(d_), parent, *children = nullptr;
    unsigned count = 0;
    std::optional<Geometry> found;
    if (!XQueryTree(d_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable && a.width == width &&
          a.height == height)
        found = Geometry{children[i], a.x, a.y, a.width, a.height};
    }
    if (children) XFree(children);
    return found;
  }
  // The position is relative to the parent window. With no window manager on the private display
  // to wrap it in a frame, that is the position on the screen.
  std::optional<Geometry> Where(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    return Geometry{w, a.x, a.y, a.width, a.height};
  }
  // The Motif hints' decorations field (0: none), or -1 when unset.
  long Decorations(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    long result = -1;
    Atom hints = XInternAtom(d_, "_MOTIF_WM_HINTS", False);
    if (XGetWindowProperty(d_, w, hints, 0, 5, False, hints, &type, &format, &n, &after, &data) == Success &&
        data && n >= 3) {
      // Xlib returns 32-bit properties as an array of long, even where long has 64 bits. At least
      // three items are needed, since v[2] is read.
      auto* v = reinterpret_cast<long*>(data);
      if (v[0] & 2) result = v[2];  // MWM_HINTS_DECORATIONS
    }
    if (data) XFree(data);
    return result;
  }
  XSizeHints SizeHints(Window w) {
    // Zeroed first, so a window without hints shows no flags.
    XSizeHints h{};
    long supplied;
    XGetWMNormalHints(d_, w, &h, &supplied);
    return h;
  }
  std::string Title(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts units of four bytes, so up to 4096 bytes of title are read. Both
    // atoms are interned by name, and n is the number of bytes returned.
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
        data)
      title.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return title;
  }
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    // Without the flush the event could sit in Xlib's buffer while the test sleeps. Button does
    // the same.
    XFlush(d_);
  }
  void Button(bool down) {
    XTestFakeButtonEvent(d_, 1, down, CurrentTime);
    XFlush(d_);
  }

 private:
  Display* d_;
};

// Polls every 50 ms until ok returns true. It asks once more after the limit, so a change during
// the last sleep still counts; ok therefore has to bear repeated calls.
template <class F>
bool Eventually(F&& ok, std::chrono::milliseconds limit = kStepTimeout) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}
#endif

class WindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends data, cache and settings to a temporary folder, so a run neither reads nor changes the
    // user's own.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      auto dir = home.Path() / name;
      std::filesystem::create_directories(dir);
      setenv(name, dir.c_str(), 1);
    }
    // Together with the next line this ties GDK to the X display named by DISPLAY, even on a
    // Wayland desktop.
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    options.title = "Router Quenlor @rquenlor";
    options.assets = TestPage;
    options.bound = &bound;
    options.programName = "rq-window-test";
  }
  TempDir home;
  RecordingBound bound;
  shell::Options options;
};

TEST_F(WindowGui, WithoutADisplayRunReturnsAnError) {
  unsetenv("DISPLAY");
  bool started = false;
  options.onStartup = [&](shell::Context&) { started = true; };
  auto status = shell::RunWindow(options);
  ASSERT_FALSE(status.has_value());
  // This text marks a build without the window, where the test does not apply; any other error
  // goes on to the check below.
  if (status.error().Text() == "desktop window not built") GTEST_SKIP() << "built without the window";
  EXPECT_EQ(status.error().Text(), "desktop window: cannot open the display");
  EXPECT_FALSE(started);
}

#ifdef RQ_TEST_HAVE_X11
TEST_F(WindowGui, OpensFramelessDarkAndRunsTheBridge) {
  Xvfb xvfb;
  if (xvfb.Display().empty()) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", xvfb.Display().c_str(), 1);
  // Xlib is used by both the window's thread and the driver, so this has to precede their first
  // Xlib call.
  XInitThreads();
  std::filesystem::path shot = ArtifactsDir() / "shell_window.png";

  std::mutex mu;
  shell::Context* context = nullptr;
  std::atomic<bool> finished{false};
  // Wraps the op in an event for the page, so that it comes back to the kit as the page's own
  // request. The lock covers context, which is set on another thread.
  auto emit = [&](const json& op) {
    std::lock_guard lock(mu);
    context->EventsEmit("kit:op", op);
  };

  std::thread driver;
  // Runs on its own thread, because RunWindow keeps the test's thread until the window closes. A
  // failed ASSERT leaves only this function.
  auto drive = [&] {
    // Whatever happens, the window closes in the end.
    struct Closer {
      std::atomic<bool>& finished;
      ~Closer() {
        // On an early exit the signal ends RunWindow, which would otherwise keep the test waiting.
        // After a full run finished is true and Quit does the closing.
        if (!finished) kill(getpid(), SIGTERM);
      }
    } closer{finished};
    XProbe x(xvfb.Display());
    ASSERT_TRUE(x.Ok());
    ASSERT_TRUE(bound.WaitFor({"SetLocale", "CommitHash", "LoadProfile"})) << "the page made its start-up calls";
    EXPECT_EQ(bound.SeenLocale(), R"(["ru"])");

    std::optional<Geometry> win;
    // Assigns win as it polls. It keeps this first position for the rest of the test, as the base
    // for the pixel, click and drag checks.
    ASSERT_TRUE(Eventually([&] { return (win = x.Find(490, 722)).has_value(); })) << "a 490x722 window";
    EXPECT_EQ(x.Decorations(win->id), 0) << "no system frame";
    XSizeHints hints = x.SizeHints(win->id);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_GE(hints.min_width, 450);
    EXPECT_GE(hints.min_height, 652);
    // A maximum equal to the current size, 490 by 722, is what keeps the window from growing.
    ASSERT_TRUE(hints.flags & PMaxSize) << "not resizable";
    EXPECT_EQ(hints.max_width, 490);
    EXPECT_EQ(hints.max_height, 722);
    EXPECT_EQ(x.Title(win->id), "Router Quenlor @rquenlor");

    // The page's text is painted, on the dark background, with no light frame.
    auto pixel = [&](int px, int py) {
      // The screenshot shows the whole screen, so the window's position is added: with the window
      // at 100,20 the point 485,700 is read at 585,720.
      return Shell("convert '" + shot.string() + "' -format '%[pixel:p{" + std::to_string(win->x + px) + "," +
                 std::to_string(win->y + py) + "}]' info: 2>/dev/null");
    };
    std::string crop = std::to_string(win->width) + "x" + std::to_string(win->height) + "+" +
                       std::to_string(win->x) + "+" + std::to_string(win->y);
    bool painted = Eventually([&] {
      Shell("import -display " + xvfb.Display() + " -window root '" + shot.string() + "' 2>/dev/null");
      // Counts the different colours inside the window. A blank page has one, so more than two
      // means that text has been drawn. If a tool is missing the output is empty, atoi gives 0 and
      // the step fails.
      int colours = std::atoi(
          Shell("convert '" + shot.string() + "' -crop " + crop + " -format %k info: 2>/dev/null").c_str());
      return colours > 2 && pixel(485, 700) == "srgb(9,9,11)";
    });
    EXPECT_TRUE(painted) << "screenshot " << shot;
    // The four corners, 489 and 721 being the last column and row, and one point inside. A light
    // border or an unpainted edge would show here.
    for (auto [px, py] : {std::pair{0, 0}, {489, 0}, {0, 721}, {489, 721}, {300, 400}})
      EXPECT_EQ(pixel(px, py), "srgb(9,9,11)") << px << "," << py;

    // Ops asked for by the page, and by the application.
    emit({{"op", "WindowSetTitle"}, {"args", {"Set by the page"}}});
    EXPECT_TRUE(Eventually([&] { return x.Title(win->id) == "Set by the page"; }));
    {
      std::lock_guard lock(mu);
      context->WindowSetTitle("Quenlor Тест");
    }
    EXPECT_TRUE(Eventually([&] { return x.Title(win->id) == "Quenlor Тест"; }));
    // Must be refused; the captured log is checked for that at the end.
    emit({{"op", "BrowserOpenURL"}, {"args", {"file:///etc/passwd"}}});

    // A quick click on the title bar leaves the window where it is ...
    const int barX = win->x + 300, barY = win->y + 16;
    x.MoveTo(barX, barY);
    x.Button(true);
    x.Button(false);
    // Gives a late drag message time to arrive before the pointer moves, so a drag begun after the
    // release would show up in the position below.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    x.MoveTo(barX + 150, barY + 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(x.Where(win->id)->x, win->x);
    EXPECT_EQ(x.Where(win->id)->y, win->y);
    // ... and pressing and moving drags it.
    x.MoveTo(barX, barY);
    x.Button(true);
    // The drag starts when the page's message arrives: keep moving until then.
    auto moved = [&] {
      auto now = x.Where(win->id);
      // More than 50 pixels down and to the left, well beyond any jitter. Where may give nothing,
      // hence the test of now.
      return now && now->y > win->y + 50 && now->x < win->x - 50;
    };
    // Each step moves the pointer two pixels each way. It is 52 pixels away at step 26 and 240 at
    // the last, which leaves room for a drag that starts late.
    for (int i = 1; i <= 120 && !moved(); ++i) {
      x.MoveTo(barX - 2 * i, barY + 2 * i);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    x.Button(false);
    EXPECT_TRUE(moved()) << "the window followed the drag";

    Shell("import -display " + xvfb.Display() + " -window root '" + (ArtifactsDir() / "shell_window_end.png").string() +
          "' 2>/dev/null");
    // Set before Quit is sent, so the closer does not raise a signal as well and the end of
    // RunWindow is down to Quit.
    finished = true;
    emit({{"op", "Quit"}, {"args", json::array()}});
  };
  // Driven only once the window exists: a build without it returns at once.
  options.onStartup = [&](shell::Context& c) {
    {
      std::lock_guard lock(mu);
      // Stored before the thread starts, so the driver never sees a null context.
      context = &c;
    }
    driver = std::thread(drive);
  };

  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  auto status = shell::RunWindow(options);
  // Not joinable if the window never started. The join must come before the log and the locals are
  // read, since the driver uses them.
  if (driver.joinable()) driver.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  if (!status && status.error().Text() == "desktop window not built") GTEST_SKIP() << "built without the window";
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(finished) << "Quit from the page closed the window";
  // The whole run, start-up included, must fit in the time allowed for the page alone.
  EXPECT_LT(Clock::now() - start, kPageTimeout);
  EXPECT_NE(log.find("window: refused to open file:///etc/passwd"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(shot));
}
#endif

}  // namespace
}  // namespace rq::testing
