// The step dispatcher and the step handlers. Each returns the first error
// unchanged; the runner stops there.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "profile/model.h"
#include "workflow/runner.h"

namespace rq::workflow {

// Journals the step, then runs its handler by type (transport may be null in
// a phase without connection).
Status RunStep(Runner& runner, const profile::Step& step, transport::Transport* transport);

// In-line steps.
Status StepSleep(Runner& runner, const profile::Step& step);
Status StepInstruction(Runner& runner, const profile::Step& step);
Status StepWaitForPort(Runner& runner, const profile::Step& step);
Status WaitForPort(Runner& runner, const std::string& host, std::int64_t port, std::int64_t timeoutSeconds);

// Device steps.
Status StepRunCommand(Runner& runner, const profile::Step& step, transport::Transport& transport);
Status StepBackupPartition(Runner& runner, const profile::Step& step, transport::Transport& transport);
Status StepUploadFile(Runner& runner, const profile::Step& step, transport::Transport& transport);
Status StepFlashImage(Runner& runner, const profile::Step& step, transport::Transport& transport);

// Local file steps.

// Most bytes one "read_bytes_to_variable" may take; a longer "length" fails
// before anything is read. The value lives in memory several times over
// (bytes, hex text, the journal line in the window) and a device file such as
// /dev/zero never ends; what profiles read (a MAC, a 64 KiB calibration
// block) is far below this.
inline constexpr std::int64_t kMaxByteRead = std::int64_t{4} << 20;
Status StepReadBytesToVariable(Runner& runner, const profile::Step& step);
Status StepBinaryPatch(Runner& runner, const profile::Step& step);
Status StepBuildImage(Runner& runner, const profile::Step& step);

// The first run of decimal digits as a number; 0 when none; saturates.
std::int64_t ParseLeadingNumber(std::string_view text);
// A keyless LocalizedError carrying a file-system failure's text.
Error PlainError(const Error& cause);
Error PlainError(std::string causeText);

}  // namespace rq::workflow
