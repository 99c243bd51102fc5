// Internal to the workflow module: the byte-buffer transforms of the patch and
// image-build steps, their random source and the whole-file helpers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/error.h"
#include "i18n/system.h"
#include "profile/model.h"
#include "workflow/runner.h"

namespace rq::workflow {

using Bytes = std::vector<std::uint8_t>;

// Fills the span with random bytes; false when the source failed.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
// The operating system's cryptographically strong source (getrandom(2)).
bool SystemRandomFill(std::span<std::uint8_t> out);

// A field of the same length: its last n bytes random when 0 < n <= length,
// else every byte. The characters are the named set of Charset, "alnum" for
// a name it does not know; each is uniform over the set (rejection
// sampling), and the set's first character stands in when the source fails.
Bytes RandomizeField(std::span<const std::uint8_t> field, std::int64_t n, std::string_view charsetName,
                     const RandomFill& random = SystemRandomFill);

// The object elements of a list option, in order; anything else counts as empty.
std::vector<const profile::Options*> ObjectList(const profile::Options& options, std::string_view key);

// Edits buffer in place with every transform in order (its length never
// changes); both patch steps run their lists through this. The unedited
// bytes for "copy_slice" are the buffer as it was on entry, copied only when
// the list needs them. The first error stops the list; the buffer then holds
// the edits made before it and is not to be used.
Status TransformInPlace(Runner& runner, Bytes& buffer, const std::vector<const profile::Options*>& transforms);

// "<op> <path>: <system text>" for errno err, as a keyless error.
Error FileError(std::string_view op, const std::string& path, int err);
// The whole file; blocks on the file system. Failures: FileError.
Result<Bytes> ReadWholeFile(const std::string& path);
// Writes all of data, retrying short writes; false with errno set on failure.
bool WriteAll(int fd, std::span<const std::uint8_t> data);

}  // namespace rq::workflow
