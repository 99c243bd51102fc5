#include "workflow/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include "i18n/system.h"
#include "profile/humanize.h"
#include "workflow/steps.h"

namespace rq::workflow {
namespace fs = std::filesystem;

namespace {

// Local time as YYYYMMDD-HHMMSS.
std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

std::string TransportLabel(const std::string& kind) {
  if (kind == "ssh") return "SSH";
  if (kind == "telnet") return "Telnet";
  return kind;
}

// The run directory of a process with no localizer handed in falls back to this one.
i18n::Localizer& RussianLocalizer() {
  static i18n::Localizer* ru = [] {
    auto* l = new i18n::Localizer;
    l->Set("ru");
    return l;
  }();
  return *ru;
}

}  // namespace

fs::path SystemTempDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (!ec && !dir.empty()) return dir;
  const char* env = std::getenv("TMPDIR");
  return env && *env ? fs::path(env) : fs::path("/tmp");
}

std::string SafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case ' ': case '/': case '\\': case ':': case '*':
      case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::uint64_t RandomNumber() {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{static_cast<std::uint64_t>(rd()), static_cast<std::uint64_t>(rd()),
                      static_cast<std::uint64_t>(::getpid()),
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }();
  std::lock_guard lock(mu);
  return gen() >> 1;
}

Result<std::string> MakeFreshDirectory(const std::string& path) {
  // Far more runs of one device than anyone keeps; the bound only ends the
  // search on a file system that answers EEXIST to everything.
  constexpr int kMaxSuffix = 10000;
  if (path.empty()) return Fail("mkdir: no directory named");
  if (auto made = sys::MakeDirectories(fs::path(path).parent_path().string()); !made) return Fail(made.error());
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string candidate = n == 1 ? path : path + "-" + std::to_string(n);
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return Fail("mkdir " + candidate + ": " + sys::ErrnoText(errno));
  }
  return Fail(Format("mkdir %s: no free name up to %s-%d", {path, path, std::int64_t{kMaxSuffix}}));
}

namespace {

// Removes dir when nothing but empty directories lies below it; true when it
// is gone. Only rmdir, so a file, whoever put it there, is never lost.
bool RemoveEmptyTree(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) (void)RemoveEmptyTree(it->path());
  }
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

// ---- RunContext -----------------------------------------------------------

const i18n::Catalogue& RunContext::T() {
  if (!localizer) localizer = &RussianLocalizer();
  return i18n::OrRussian(localizer->T());
}

Error RunContext::NewError(std::string_view key, Args args) {
  std::string_view code = localizer ? localizer->Code() : std::string_view("ru");
  std::optional<std::string_view> text = i18n::LookupIn(code, key);
  std::string message = Format(text ? *text : key, args);
  return Error::Localized(std::move(message), std::string(key), std::move(args));
}

std::string RunContext::HumanizeStep(const profile::Step& step) {
  if (!step.label.empty()) return step.label;
  std::string_view code = localizer ? localizer->Code() : std::string_view("ru");
  return profile::Humanize(step.id, code);
}

Result<transport::Transport*> RunContext::EnsureTransport(const std::string& connectionId) {
  if (transport && connectionId == currentConnection) return transport.get();
  Disconnect();

  auto spec = profile->connections.find(connectionId);
  if (spec == profile->connections.end() || !spec->second)
    return Fail(NewError("workflow.connectionNotFound", {connectionId}));
  auto endpoint = endpoints.find(connectionId);
  if (endpoint == endpoints.end()) return Fail(NewError("workflow.connectionParams", {connectionId}));

  journal.Key("info", "workflow.connectionLogLine",
              {TransportLabel(spec->second->transport), endpoint->second.host, endpoint->second.port});

  if (!transportFactory) return Fail(Error::Plain("no transport factory"));
  auto made = transportFactory(spec->second, endpoint->second, journal, &T());
  if (!made) return Fail(std::move(made.error()));
  if (!*made) return Fail(Error::Plain("transport factory returned nothing"));
  if (auto connected = (*made)->Connect(); !connected) return Fail(std::move(connected.error()));

  transport = std::move(*made);
  currentConnection = connectionId;
  return transport.get();
}

void RunContext::Disconnect() {
  if (transport) {
    transport->Disconnect();
    transport.reset();
  }
  currentConnection.clear();
}

void RunContext::SetExtractedPayload(payload::Payload p) { payload = std::move(p); }

// ---- Runner ---------------------------------------------------------------

Runner::Runner(std::shared_ptr<const profile::Profile> profile, std::map<std::string, profile::Endpoint> endpoints,
               std::string baseDir, Journal journal, ConfirmFunc confirm, i18n::Localizer* localizer,
               RunnerEnvironment environment)
    : baseDir_(std::move(baseDir)), env_(std::move(environment)) {
  if (!profile) profile = std::make_shared<const profile::Profile>();
  if (!localizer) {
    ownLocalizer_ = std::make_unique<i18n::Localizer>();
    ownLocalizer_->Set("ru");
    localizer = ownLocalizer_.get();
  }
  safeName_ = workflow::SafeName(profile->name);

  // The id and install method come from the profile's name and text; made
  // safe here so that neither can nest or escape the run directory.
  std::string runName = Format("router-quenlor-%s-%s-%s-%d",
                               {workflow::SafeName(profile->id), workflow::SafeName(profile->install_method),
                                TimeStamp(), static_cast<std::int64_t>(RandomNumber())});
  ctx_.paths.Run = (env_.tempDir / runName).string();
  backupsName_ = (fs::path(baseDir_) / ("backups_" + safeName_)).string();
  ctx_.paths.Build = (fs::path(ctx_.paths.Run) / "build").string();
  ctx_.paths.Temp = (fs::path(ctx_.paths.Run) / "temp").string();
  // A runner is always made: a directory that cannot be made here is made
  // again, and its failure reported, by the step that needs it.
  (void)sys::MakeDirectories(ctx_.paths.Run);
  // Made by the first backup (ClaimBackups), so that a run that saves none
  // leaves no empty directory for the next run to step around.
  ctx_.paths.Backups = backupsName_;
  (void)sys::MakeDirectories(ctx_.paths.Build);
  (void)sys::MakeDirectories(ctx_.paths.Temp);

  ctx_.profile = std::move(profile);
  ctx_.endpoints = std::move(endpoints);
  ctx_.journal = journal;
  ctx_.confirm = std::move(confirm);
  ctx_.localizer = localizer;
  ctx_.transportFactory = env_.transportFactory;
}

Runner::~Runner() { ctx_.Disconnect(); }

Status Runner::PreparePayload() {
  std::string archive = env_.findArchive ? env_.findArchive() : std::string();
  if (archive.empty()) return {};
  std::string target = (fs::path(ctx_.paths.Temp) / std::to_string(RandomNumber())).string();
  auto unpacked = payload::Unpack(archive, target, ctx_.profile->archivePassword, ctx_.journal);
  if (!unpacked) return Fail(std::move(unpacked.error()));
  ctx_.SetExtractedPayload(std::move(*unpacked));
  return {};
}

Result<std::string> Runner::ClaimBackups() {
  if (backupsClaimed_) {
    // Removed during the run: made again under the same name, so that the
    // run's backups stay together.
    if (auto made = sys::MakeDirectories(ctx_.paths.Backups); !made) return Fail(PlainError(made.error()));
    return ctx_.paths.Backups;
  }
  // An earlier run's backups stay as they are: this run gets a directory of
  // its own.
  auto fresh = MakeFreshDirectory(ctx_.paths.Backups);
  if (!fresh) return Fail(PlainError(fresh.error()));
  ctx_.paths.Backups = *fresh;
  backupsClaimed_ = true;
  return *fresh;
}

void Runner::ReleaseUnusedBackups() {
  if (!backupsClaimed_ || !RemoveEmptyTree(ctx_.paths.Backups)) return;
  backupsClaimed_ = false;
  ctx_.paths.Backups = backupsName_;
}

Status Runner::Run() {
  struct OnExit {
    Runner& runner;
    ~OnExit() {
      runner.ctx_.Disconnect();
      // A step that claimed the directory and then failed leaves it empty.
      runner.ReleaseUnusedBackups();
    }
  } guard{*this};

  if (auto prepared = PreparePayload(); !prepared) return prepared;

  for (const profile::Phase& phase : ctx_.profile->phases) {
    ctx_.journal.PhaseLabel(phase.id, phase.label);
    transport::Transport* phaseTransport = nullptr;
    if (phase.connection.empty()) {
      ctx_.Disconnect();
    } else {
      auto opened = ctx_.EnsureTransport(phase.connection);
      if (!opened) return Fail(std::move(opened.error()));
      phaseTransport = *opened;
    }
    for (const profile::Step& step : phase.steps)
      if (auto done = RunStep(*this, step, phaseTransport); !done) return done;
  }
  return {};
}

void Runner::Cleanup() {
  ctx_.Disconnect();
  if (!ctx_.paths.Run.empty()) {
    std::error_code ec;
    fs::remove_all(ctx_.paths.Run, ec);
  }
}

}  // namespace rq::workflow
