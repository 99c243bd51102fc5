// One run of a loaded profile: its directories, the data archive, the phases
// and steps in order, the device connection, and the clean-up afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "i18n/error.h"
#include "i18n/journal.h"
#include "payload/payload.h"
#include "profile/model.h"
#include "transport/transport.h"

namespace rq::workflow {

// Asks the user (title, message); blocks until answered; true means continue.
using ConfirmFunc = std::function<bool(const std::string& title, const std::string& message)>;

using TransportFactory = std::function<Result<std::unique_ptr<transport::Transport>>(
    std::shared_ptr<const profile::ConnectionSpec>, profile::Endpoint, Journal, const i18n::Catalogue*)>;

// The system temporary directory; never throws: a TMPDIR that does not exist
// yet is made with the run directory, like any missing parent.
std::filesystem::path SystemTempDir();

// What the runner needs from outside; tests hand it fakes.
struct RunnerEnvironment {
  TransportFactory transportFactory = transport::NewTransport;
  // The data archive's path, "" when there is none (default: beside the program).
  std::function<std::string()> findArchive = payload::FindArchive;
  // Where run directories are made (default: the system temporary directory).
  std::filesystem::path tempDir = SystemTempDir();
};

// All state of one run, handed to every step handler. Lives on the run worker.
class RunContext {
 public:
  std::shared_ptr<const profile::Profile> profile;
  profile::RunPaths paths;
  std::map<std::string, profile::Endpoint> endpoints;
  Journal journal;
  ConfirmFunc confirm;
  std::map<std::string, nlohmann::json> vars;
  std::map<std::string, std::string> artifacts;
  i18n::Localizer* localizer = nullptr;  // never null once the runner is made
  std::optional<payload::Payload> payload;
  std::string currentConnection;
  std::unique_ptr<transport::Transport> transport;
  TransportFactory transportFactory;

  // The catalogue of the current language.
  const i18n::Catalogue& T();
  // A keyed error whose message is the key's text in the current language
  // (the key itself when the catalogue lacks it), formatted with args.
  Error NewError(std::string_view key, Args args = {});
  // The step's label, or its id humanised in the current language.
  std::string HumanizeStep(const profile::Step& step);
  // The open transport for a connection, opening (and journaling) it when needed.
  Result<transport::Transport*> EnsureTransport(const std::string& connectionId);
  void Disconnect();
  // Expands {{ name }} placeholders once.
  std::string Render(std::string_view text);
  void SetExtractedPayload(payload::Payload p);

  // Artifacts and sources.
  void RegisterArtifact(const std::string& id, const std::string& path);
  Result<std::string> ArtifactPath(const std::string& id);
  Result<std::string> ResolveSourcePath(const profile::Options& source);
};

class Runner {
 public:
  // Makes the run's directories (failures are left to the steps that need
  // them). A null localizer gets one of its own set to "ru".
  Runner(std::shared_ptr<const profile::Profile> profile, std::map<std::string, profile::Endpoint> endpoints,
         std::string baseDir, Journal journal, ConfirmFunc confirm, i18n::Localizer* localizer,
         RunnerEnvironment environment = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Unpacks the data archive when there is one, then runs every phase; the
  // first error is returned unchanged. Closes the connection on the way out.
  Status Run();
  // Closes the connection and removes the run directory; backups stay.
  void Cleanup();

  RunContext& Context() { return ctx_; }
  const std::string& BaseDir() const { return baseDir_; }
  const std::string& SafeName() const { return safeName_; }

  // The backup directory, claimed by the first call of the run that writes
  // into it: paths.Backups, or that name with "-2", "-3", ... when taken
  // (MakeFreshDirectory). Later calls return the same directory, made again
  // when it has gone. Until then paths.Backups only names where the backups
  // would go, and nothing is made: a run that writes no backup leaves none.
  // Fails, with the reason, when no directory can be made.
  Result<std::string> ClaimBackups();
  // Gives the backup directory the name backups_<safe name>_<value>. Once
  // claimed, the directory moves to a fresh directory of that name (or that
  // name with "-2", "-3", ... when taken); before, only the name changes.
  void RelocateBackups(std::string_view value);
  // The local path of a file a step is about to make ("directory",
  // "output_name"); its directory is made here, and a failure to make it is
  // the error.
  Result<std::string> OutputPath(const profile::Options& options);

 private:
  Status PreparePayload();
  // A claimed backup directory that holds no file is removed again.
  void ReleaseUnusedBackups();

  RunContext ctx_;
  std::string baseDir_;
  std::string safeName_;
  // The name the backup directory stands for, before any suffix that made it fresh.
  std::string backupsName_;
  // Whether paths.Backups is a directory this run made for itself.
  bool backupsClaimed_ = false;
  std::unique_ptr<i18n::Localizer> ownLocalizer_;
  RunnerEnvironment env_;
};

// The ten characters that may not appear in a directory name become "_".
std::string SafeName(std::string_view name);
// A random non-negative 63-bit number from the process-wide generator.
std::uint64_t RandomNumber();
// Makes a directory that did not exist before: path itself, else path-2,
// path-3, ...; each claimed by mkdir, so no two runs get the same one and no
// run writes into an older one. Its parents are made as needed. Fails with
// "mkdir DIR: reason" when none could be made.
Result<std::string> MakeFreshDirectory(const std::string& path);

}  // namespace rq::workflow
