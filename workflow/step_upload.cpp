// The "upload_file" and "flash_image" steps: the new firmware onto the device.
#include <re2/re2.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "profile/options.h"
#include "transport/transport.h"
#include "workflow/steps.h"

namespace rq::workflow {
namespace {

using profile::OptionFlag;
using profile::OptionString;
using profile::OptionWhole;
using profile::RequireOptionString;

// "wc -c" only reads the file's size, but a slow flash file system may take a
// while to answer right after a large upload.
constexpr transport::Timeout kSizeCheckTimeout = 60;
// Limits of the device commands of a flash when the profile names none:
// clearing a partition takes a while, writing a whole image longer still.
constexpr std::int64_t kDefaultEraseTimeout = 120;
constexpr std::int64_t kDefaultWriteTimeout = 300;
// Limits are whole seconds: anything under one is cut to 0 and would leave
// its command no time to start.
constexpr std::int64_t kShortestCommandTimeout = 1;

// A device command's limit, refused when it could not even start the command.
Result<std::int64_t> CommandLimit(const profile::Options& o, std::string_view option, std::int64_t fallback,
                                  std::string_view command) {
  const std::int64_t seconds = OptionWhole(o, option, fallback);
  if (seconds >= kShortestCommandTimeout) return seconds;
  // As written: 0.9 says more than the 0 it was cut to.
  const auto written = o.find(option);
  return Fail(Format("flash_image: %s %s leaves the %s no time; it must be at least %d second",
                     {std::string(option), written != o.end() ? profile::ValueText(*written) : std::to_string(seconds),
                      std::string(command), kShortestCommandTimeout}));
}

}  // namespace

std::int64_t ParseLeadingNumber(std::string_view text) {
  static const RE2 kDigits("(\\d+)");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(text, kDigits, &digits)) return 0;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return value;
}

Status StepUploadFile(Runner& runner, const profile::Step& step, transport::Transport& transport) {
  RunContext& ctx = runner.Context();
  const auto& o = step.options;
  auto source = profile::RequireOptionObject(o, "source");
  if (!source) return Fail(source.error());
  auto localPath = ctx.ResolveSourcePath(**source);
  if (!localPath) return Fail(localPath.error());
  auto remotePath = RequireOptionString(o, "remote_path");
  if (!remotePath) return Fail(remotePath.error());
  const std::string devicePath = ctx.Render(*remotePath);

  if (auto done = transport.UploadFile(*localPath, devicePath, profile::OptionInt(o, "timeout")); !done) return done;
  ctx.journal.Key("success", "workflow.fileUploaded");

  if (OptionFlag(o, "verify_size", false)) {
    auto output = transport.RunCommand(Format("wc -c < %s", {transport::ShellPath(devicePath)}), kSizeCheckTimeout,
                                       false, false);
    if (!output) return Fail(output.error());
    const std::int64_t deviceSize = ParseLeadingNumber(*output);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(*localPath, ec);
    if (ec) return Fail(PlainError("stat " + *localPath + ": " + ec.message()));
    const auto localSize = static_cast<std::int64_t>(size);
    if (localSize != deviceSize) return Fail(ctx.NewError("workflow.sizeMismatch", {localSize, deviceSize}));
    ctx.journal.Key("success", "workflow.sizeVerified");
  }

  if (const std::string name = OptionString(o, "store_remote_path_as"); !name.empty()) ctx.vars[name] = devicePath;
  return {};
}

Status StepFlashImage(Runner& runner, const profile::Step& step, transport::Transport& transport) {
  RunContext& ctx = runner.Context();
  const auto& o = step.options;
  // Checked before the question: the user is never asked to allow a flash
  // that cannot happen, and no erase runs without a write to follow it.
  auto write = RequireOptionString(o, "write_command");
  if (!write) return Fail(write.error());
  auto writeLimit = CommandLimit(o, "write_timeout", kDefaultWriteTimeout, "write");
  if (!writeLimit) return Fail(writeLimit.error());
  const std::string erase = OptionString(o, "erase_command");
  std::int64_t eraseLimit = 0;
  if (!erase.empty()) {
    auto limit = CommandLimit(o, "erase_timeout", kDefaultEraseTimeout, "erase");
    if (!limit) return Fail(limit.error());
    eraseLimit = *limit;
  }

  const i18n::Catalogue& t = ctx.T();
  const std::string& message = ctx.profile && ctx.profile->install_method == "stock" ? t.workflow.flashConfirmStock
                                                                                     : t.workflow.flashConfirmCustom;
  // Without a way to ask, nothing destructive is done.
  if (!ctx.confirm || !ctx.confirm(t.workflow.flashConfirmTitle, message)) {
    return Fail(ctx.NewError("workflow.flashCancelled"));
  }

  if (!erase.empty()) {
    auto done = transport.RunCommand(ctx.Render(erase), eraseLimit, false, false);
    if (!done) return Fail(done.error());
    ctx.journal.Key("success", "workflow.partitionCleared");
  }

  auto done = transport.RunCommand(ctx.Render(*write), *writeLimit, false, OptionFlag(o, "expect_disconnect", true));
  if (!done) return Fail(done.error());
  ctx.journal.Key("success", "workflow.flashCmdDone");
  return {};
}

}  // namespace rq::workflow
