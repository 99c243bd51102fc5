#include "app/app.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <system_error>

#include "app/build_settings.h"
#include "app/recorder.h"
#include "i18n/text.h"
#include "profile/humanize.h"
#include "profile/parser.h"

namespace rq::app {
namespace {

std::string DefaultBaseDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd.string();
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path().string();
  return "";
}

}  // namespace

AppEnvironment DefaultEnvironment() {
  AppEnvironment env;
  env.profileText = [] { return settings::ProfileText(); };
  env.archivePassword = [] { return settings::ArchivePassword(); };
  env.baseDir = DefaultBaseDir;
  env.makerHandle = std::string(settings::MakerHandle());
  return env;
}

std::string TransportLabel(const std::string& transport) {
  if (transport == "ssh") return "SSH";
  if (transport == "telnet") return "Telnet";
  return transport;
}

std::string TransferLabel(const std::string& transfer) {
  if (transfer == "sftp") return "SFTP";
  if (transfer == "netcat") return "Netcat";
  return transfer;
}

App::App(std::map<std::string, profile::Endpoint> credentials, i18n::Localizer& localizer,
         AppEnvironment environment)
    : env_(std::move(environment)), localizer_(localizer), credentials_(std::move(credentials)) {
  recorder_ = std::make_unique<Recorder>(*this);
}

void App::OnStartup(shell::Context& context) { context_.store(&context); }

void App::Emit(std::string_view name, const nlohmann::json& data) {
  if (shell::Context* ctx = context_.load()) ctx->EventsEmit(name, data);
}

Result<profile::ProfileView> App::LoadProfile() {
  const std::string text = env_.profileText ? env_.profileText() : std::string();
  if (text::TrimSpace(text).empty()) {
    const i18n::Catalogue* t = localizer_.T();
    return Fail(i18n::OrRussian(t).errors.profileMissing);
  }
  auto parsed = profile::Parse(text, env_.archivePassword ? env_.archivePassword() : std::string());
  if (!parsed) return Fail(parsed.error());
  auto loaded = std::make_shared<const profile::Profile>(std::move(*parsed));

  // Credentials only for connections a phase names, in order of first appearance.
  // A phase naming a connection the profile lacks is left to the runner,
  // which reports it when it reaches the phase.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& phase : loaded->phases) {
    if (phase.connection.empty() || !seen.insert(phase.connection).second) continue;
    if (!loaded->connections.contains(phase.connection)) continue;
    ids.push_back(phase.connection);
  }

  profile::ProfileView view;
  view.name = loaded->name;
  view.profileId = loaded->id;
  std::map<std::string, profile::Endpoint> credentials;
  for (const auto& id : ids) {
    const auto& spec = *loaded->connections.at(id);
    credentials[id] = profile::Endpoint{spec.host, spec.port, spec.username, spec.password};
    view.connections.push_back(profile::ConnectionView{id, profile::Humanize(id, "ru"), spec.host, spec.port,
                                                       spec.username, spec.password,
                                                       TransportLabel(spec.transport),
                                                       TransferLabel(spec.transfer)});
  }
  for (const auto& phase : loaded->phases) {
    profile::PhaseView pv;
    pv.title = phase.label;
    for (const auto& step : phase.steps) pv.steps.push_back(step.label);
    pv.stepCount = static_cast<std::int64_t>(phase.steps.size());
    view.phases.push_back(std::move(pv));
  }

  // Every page that arrives (a reload, another tab, also during a run) loads
  // the profile; the run keeps its own copies. The journal says it once per
  // program: a page that arrives shows the journal as it was. Held across
  // the line, so a run that starts meanwhile empties the journal after it.
  shell::Context* ctx = context_.load();
  std::lock_guard send(sendLock_);
  bool announce;
  {
    std::lock_guard lock(runLock_);
    profile_ = loaded;
    credentials_ = std::move(credentials);
    announce = ctx && !running_ && !profileAnnounced_;
    profileAnnounced_ |= announce;
  }

  if (ctx) {
    ctx->WindowSetTitle(loaded->name + " Quenlor " + env_.makerHandle);
    if (announce)
      Journal(recorder_.get()).Key("success", "workflow.profileLoaded", {loaded->name, Label{loaded->installMethodText}});
  }
  return view;
}

void App::UpdatePassword(const std::string& connectionId, const std::string& password) {
  std::lock_guard lock(runLock_);
  if (auto it = credentials_.find(connectionId); it != credentials_.end()) it->second.password = password;
}

Status App::Start() {
  {
    std::lock_guard lock(runLock_);
    if (running_ || !profile_) return Fail("app not ready to start");
    running_ = true;
  }
  // The previous worker has cleared running_; it ends right after "workflow:done".
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::thread([this] { RunWorker(); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(runLock_);
    running_ = false;
    return Fail(std::string("cannot start the run: ") + e.what());
  }
  return {};
}

bool App::IsRunning() {
  std::lock_guard lock(runLock_);
  return running_;
}

void App::ConfirmResponse(bool answer) {
  std::shared_ptr<AnswerQueue> queue;
  {
    std::lock_guard lock(confirmLock_);
    queue = std::move(confirmQueue_);
    confirmQueue_.reset();
    confirmShown_ = nullptr;
  }
  if (queue) queue->Put(answer);
}

void App::PageArrived() {
  std::lock_guard send(sendLock_);
  RelocalizeLogs();
  ReemitStatus();
  if (IsRunning()) Emit("workflow:running", true);
  nlohmann::json shown;
  {
    std::lock_guard lock(confirmLock_);
    if (confirmQueue_) shown = confirmShown_;
  }
  // The same confirmation, still waiting on its one answer queue.
  if (!shown.is_null()) Emit("confirm:show", shown);
}

void App::SetLocale(const std::string& code) {
  // With the switch inside, no line built in the old language follows the new journal.
  std::lock_guard send(sendLock_);
  localizer_.Set(code);
  RelocalizeLogs();
  ReemitStatus();
}

std::string App::CommitHash() const { return std::string(settings::CommitHash()); }

std::map<std::string, profile::Endpoint> App::Credentials() {
  std::lock_guard lock(runLock_);
  return credentials_;
}

namespace {

using json = nlohmann::json;

enum class ArgKind { Text, Flag };

// One bound method: its name, the kinds of its arguments (their number is
// its arity) and its body, which gets the arguments already checked.
struct BoundMethod {
  std::string_view name;
  std::span<const ArgKind> params;
  Result<json> (*call)(App& app, const json& args);
};

constexpr ArgKind kText[] = {ArgKind::Text};
constexpr ArgKind kTwoTexts[] = {ArgKind::Text, ArgKind::Text};
constexpr ArgKind kFlag[] = {ArgKind::Flag};

// The one list of the page's methods. In the alphabetical order by which
// the kit numbers bound methods.
constexpr BoundMethod kMethods[] = {
    {"CommitHash", {}, [](App& app, const json&) -> Result<json> { return json(app.CommitHash()); }},
    {"ConfirmResponse", kFlag,
     [](App& app, const json& args) -> Result<json> {
       app.ConfirmResponse(args[0].get<bool>());
       return json(nullptr);
     }},
    {"IsRunning", {}, [](App& app, const json&) -> Result<json> { return json(app.IsRunning()); }},
    {"LoadProfile", {},
     [](App& app, const json&) -> Result<json> {
       auto view = app.LoadProfile();
       if (!view) return Fail(view.error());
       return json(*view);
     }},
    {"SetLocale", kText,
     [](App& app, const json& args) -> Result<json> {
       app.SetLocale(args[0].get<std::string>());
       return json(nullptr);
     }},
    {"Start", {},
     [](App& app, const json&) -> Result<json> {
       if (auto started = app.Start(); !started) return Fail(started.error());
       return json(nullptr);
     }},
    {"UpdatePassword", kTwoTexts,
     [](App& app, const json& args) -> Result<json> {
       app.UpdatePassword(args[0].get<std::string>(), args[1].get<std::string>());
       return json(nullptr);
     }},
};
static_assert(std::ranges::adjacent_find(kMethods, std::ranges::greater_equal{}, &BoundMethod::name) ==
                  std::ranges::end(kMethods),
              "bound methods in strict alphabetical order");

const BoundMethod* FindMethod(std::string_view name) {
  auto it = std::ranges::find(kMethods, name, &BoundMethod::name);
  return it == std::ranges::end(kMethods) ? nullptr : &*it;
}

// Arguments beyond the method's arity are ignored, as the page's kit does.
Status CheckArguments(const BoundMethod& method, const json& args) {
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    const bool text = method.params[i] == ArgKind::Text;
    const bool fits = args.is_array() && args.size() > i && (text ? args[i].is_string() : args[i].is_boolean());
    if (!fits)
      return Fail(std::string(method.name) + ": argument " + std::to_string(i + 1) + " must be a " +
                  (text ? "string" : "boolean"));
  }
  return {};
}

}  // namespace

bool App::Has(std::string_view method) const { return FindMethod(method) != nullptr; }

Result<nlohmann::json> App::Call(std::string_view method, const nlohmann::json& args) {
  const BoundMethod* bound = FindMethod(method);
  if (!bound) return Fail("unknown method " + std::string(method));
  if (auto checked = CheckArguments(*bound, args); !checked) return Fail(checked.error());
  return bound->call(*this, args);
}

}  // namespace rq::app
