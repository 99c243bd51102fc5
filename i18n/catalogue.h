// The translation catalogues ("ru", "en") compiled into the program and the
// Localizer that holds the current language.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "i18n/error.h"

namespace rq::i18n {

// Typed catalogue record, one per language. The X-lists name the fields the
// back end reads; each field's catalogue key is "group.field".
#define RQ_I18N_TOP(X) X(windowTitle) X(installButton) X(installButtonBusy)
#define RQ_I18N_CONNECTION(X) X(login) X(password) X(passwordPlaceholder) X(showPassword) X(hidePassword)
#define RQ_I18N_STATUS(X)                                                                          \
  X(badgeInfo) X(badgeWorking) X(badgeSuccess) X(badgeWarning) X(badgeError) X(profileReadyTitle) \
  X(profileReadyText) X(profileLoadingTitle) X(profileLoadingText) X(profileErrorTitle)           \
  X(prepTitle) X(prepText) X(currentPhase) X(connectTitle) X(connectText) X(attention)            \
  X(installCompleted) X(installCompletedText) X(installStopped)
#define RQ_I18N_STEP(X) X(backup) X(upload) X(flash) X(build) X(generic)
#define RQ_I18N_DIALOG(X) X(continue_) X(cancel)
#define RQ_I18N_ERRORS(X) X(profileMissing)
#define RQ_I18N_PREFIXES(X) X(phase) X(connecting)
#define RQ_I18N_PAYLOAD(X) X(unpackingStart) X(unpackingDone)
#define RQ_I18N_TRANSPORT(X)                                                                        \
  X(sshConnected) X(sshNotConnected) X(telnetConnected) X(telnetNotConnected) X(telnetSessionClosed) \
  X(telnetExpectedDisconnect) X(connectionDropped) X(commandFailed) X(sshCommandTimeout)             \
  X(downloadFailed) X(downloadTimeout) X(uploadFailed) X(uploadTimeout) X(connectFailed)             \
  X(localIPFailed) X(telnetExitFailed) X(netcatRecvTimeout) X(netcatRecvFailed)                      \
  X(netcatSendTimeout) X(netcatSendFailed) X(telnetAuthTimeout) X(telnetCommandTimeout) X(noFreePort)
#define RQ_I18N_WORKFLOW(X)                                                                           \
  X(start) X(profileLoaded) X(phaseLine) X(connectionLogLine) X(connectionNotFound)                   \
  X(connectionParams) X(artifactNotFound) X(dataFileMissing) X(localFileMissing) X(unknownSource)     \
  X(userCancelled) X(waitSeconds) X(stepNeedsConn) X(unknownStepType) X(varExtractFailed)             \
  X(varAssigned) X(varEmpty) X(varInvalidHex) X(backupSaved) X(fileUploaded) X(sizeMismatch)          \
  X(sizeVerified) X(flashConfirmCustom) X(flashConfirmStock) X(flashConfirmTitle) X(flashCancelled)   \
  X(partitionCleared) X(flashCmdDone) X(waitingPort) X(portAvailable) X(portTimeout) X(filePrepared)  \
  X(imageBuilt) X(unknownTransform) X(installCompleted)

#define RQ_I18N_FIELD(name) std::string name;

struct Catalogue {
  RQ_I18N_TOP(RQ_I18N_FIELD)
  struct { RQ_I18N_CONNECTION(RQ_I18N_FIELD) } connection;
  struct { RQ_I18N_STATUS(RQ_I18N_FIELD) } status;
  struct { RQ_I18N_STEP(RQ_I18N_FIELD) } step;
  struct { RQ_I18N_DIALOG(RQ_I18N_FIELD) } dialog;  // "continue" is a C++ keyword
  struct { RQ_I18N_ERRORS(RQ_I18N_FIELD) } errors;
  struct { RQ_I18N_PREFIXES(RQ_I18N_FIELD) } prefixes;
  struct { RQ_I18N_PAYLOAD(RQ_I18N_FIELD) } payload;
  struct { RQ_I18N_TRANSPORT(RQ_I18N_FIELD) } transport;
  struct { RQ_I18N_WORKFLOW(RQ_I18N_FIELD) } workflow;

  // The record field for a dotted key ("transport.commandFailed"); "" when
  // the record has no such field.
  std::string_view Text(std::string_view key) const;
};

#undef RQ_I18N_FIELD

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Flat catalogue: every string member of a document under its dotted path.
using FlatMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// Both languages, parsed once.
struct Catalogues {
  Catalogue ru, en;
  FlatMap ruFlat, enFlat;
};

// Parses two catalogue documents. Fails with
// "i18n: failed to parse data/<lang>.json: <reason>" when a document is not
// JSON or a field of the record holds something other than a text.
Result<Catalogues> LoadCatalogues(std::string_view ruDocument, std::string_view enDocument);
// The flat map of a document; members that are not texts or objects are skipped.
FlatMap Flatten(std::string_view document);

// The catalogues compiled into the program. The first call parses them; a
// broken build stops the program there with the message on standard error.
const Catalogues& Compiled();
// The compiled catalogue document for "ru" or "en" (the raw JSON text).
std::string_view CompiledDocument(std::string_view lang);

// Holds the current language; Set may race with readers on other threads.
class Localizer {
 public:
  Localizer() = default;
  Localizer(const Localizer&) = delete;
  Localizer& operator=(const Localizer&) = delete;

  // Exactly "en" selects English; every other code selects Russian.
  void Set(std::string_view code);
  // The current catalogue; nullptr before the first Set.
  const Catalogue* T() const { return catalogue_.load(std::memory_order_acquire); }
  // "ru" or "en"; "ru" before the first Set.
  std::string_view Code() const;
  // The text of a dotted key in the current language, or nullopt.
  std::optional<std::string_view> Lookup(std::string_view key) const;

 private:
  std::atomic<const Catalogue*> catalogue_{nullptr};
  std::atomic<const char*> code_{nullptr};
};

// The catalogue and flat lookup of a language code, as Set would choose them.
const Catalogue& CatalogueFor(std::string_view code);
std::optional<std::string_view> LookupIn(std::string_view code, std::string_view key);
// A catalogue for a component that was handed none: the Russian one.
inline const Catalogue& OrRussian(const Catalogue* c) { return c ? *c : CatalogueFor("ru"); }

}  // namespace rq::i18n
