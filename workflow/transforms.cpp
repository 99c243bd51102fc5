#include "workflow/transforms.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

#include "i18n/text.h"
#include "profile/options.h"
#include "workflow/steps.h"
#include "workflow/templates.h"

namespace rq::workflow {
namespace {

using profile::Options;
using profile::OptionString;
using profile::OptionWhole;

// Decoding of hexadecimal digit pairs; the error is a short description of the fault.
std::expected<Bytes, std::string> DecodeHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      const std::string quoted{'\'', text[i], '\''};
      return std::unexpected(Format("invalid character %s at position %d", {quoted, static_cast<std::int64_t>(i)}));
    }
  }
  if (text.size() % 2 != 0) {
    return std::unexpected(Format("odd number of digits (%d)", {static_cast<std::int64_t>(text.size())}));
  }
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  }
  return out;
}

// The marker of a pattern transform. An empty marker would match at every
// position and rewrite every run of bytes before a 0 byte, and a malformed
// "pattern_hex" would silently become a shorter marker: both are refused.
Result<Bytes> Marker(const Options& t, const std::string& type) {
  std::string ascii = OptionString(t, "pattern_ascii");
  if (!ascii.empty()) return Bytes(ascii.begin(), ascii.end());
  std::string hex = OptionString(t, "pattern_hex");
  if (hex.empty()) {
    return Fail(Format("transform `%s`: the marker is empty (neither pattern_ascii nor pattern_hex is set)", {type}));
  }
  auto bytes = DecodeHex(hex);
  if (!bytes)
    return Fail(Format("transform `%s`: pattern_hex `%s` is not hexadecimal: %s", {type, hex, bytes.error()}));
  return std::move(*bytes);
}

// The first match of a non-empty marker. memchr on the marker's first byte
// is several times faster than memmem on typical images; when that byte is
// common (0xFF padding), memmem takes over so that the search stays linear.
const std::uint8_t* FindMarker(const std::uint8_t* p, const std::uint8_t* end, const Bytes& marker) {
  const std::uint8_t* const start = p;
  const std::size_t m = marker.size();
  std::size_t misses = 0;
  while (static_cast<std::size_t>(end - p) >= m) {
    if (misses > 16 && static_cast<std::size_t>(p - start) < misses * 64) {
      return static_cast<const std::uint8_t*>(::memmem(p, end - p, marker.data(), m));
    }
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(p, marker[0], end - p - m + 1));
    if (!hit) return nullptr;
    if (std::memcmp(hit, marker.data(), m) == 0) return hit;
    p = hit + 1;
    ++misses;
  }
  return nullptr;
}

// Calls edit on every non-empty field: the bytes after a match of the marker
// up to the next 0 byte. A match without a later 0 byte ends the scan.
template <class Edit>
void ForEachField(Bytes& buffer, const Bytes& marker, Edit edit) {
  std::uint8_t* base = buffer.data();
  const std::size_t size = buffer.size();
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t* hit = FindMarker(base + pos, base + size, marker);
    if (!hit) return;
    const std::size_t start = hit - base + marker.size();
    if (start >= size) return;
    const void* zero = std::memchr(base + start, 0, size - start);
    if (!zero) return;
    const std::size_t end = static_cast<const std::uint8_t*>(zero) - base;
    if (end > start) edit(std::span<std::uint8_t>(base + start, end - start));
    pos = end + 1;
  }
}

Status ReplaceConstant(Bytes& buffer, const Options& t, const std::string& type) {
  auto marker = Marker(t, type);
  if (!marker) return Fail(marker.error());
  const std::string value = OptionString(t, "value");
  ForEachField(buffer, *marker, [&](std::span<std::uint8_t> field) {
    const std::size_t n = std::min(field.size(), value.size());
    std::memcpy(field.data(), value.data(), n);
    std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), std::uint8_t{0});
  });
  return {};
}

Status ReplaceRandom(Bytes& buffer, const Options& t, const std::string& type) {
  auto marker = Marker(t, type);
  if (!marker) return Fail(marker.error());
  const std::int64_t suffix = OptionWhole(t, "randomize_suffix_length", 0);
  const std::string charset = OptionString(t, "charset");
  ForEachField(buffer, *marker, [&](std::span<std::uint8_t> field) {
    Bytes fresh = RandomizeField(field, suffix, charset);
    std::copy(fresh.begin(), fresh.end(), field.begin());
  });
  return {};
}

Status CopySlice(Runner& runner, Bytes& buffer, std::span<const std::uint8_t> unedited, const Options& t) {
  RunContext& ctx = runner.Context();
  std::span<const std::uint8_t> source = unedited;
  Bytes fileBytes;
  if (auto it = t.find("source"); it != t.end() && it->is_object()) {
    auto path = ctx.ResolveSourcePath(*it);
    if (!path) return Fail(path.error());
    auto read = ReadWholeFile(*path);
    if (!read) return Fail(read.error());
    fileBytes = std::move(*read);
    source = fileBytes;
  }
  const std::int64_t sourceOffset = OptionWhole(t, "source_offset", 0);
  const std::int64_t targetOffset = OptionWhole(t, "target_offset", 0);
  std::int64_t length = OptionWhole(t, "length", 0);
  const auto sourceSize = static_cast<std::int64_t>(source.size());
  const auto bufferSize = static_cast<std::int64_t>(buffer.size());
  // Compared by subtraction so that huge offsets cannot overflow.
  bool bad = sourceOffset < 0 || targetOffset < 0 || sourceOffset > sourceSize || targetOffset > bufferSize;
  if (!bad && length <= 0) length = sourceSize - sourceOffset;
  bad = bad || length <= 0 || length > sourceSize - sourceOffset || length > bufferSize - targetOffset;
  if (bad) return Fail(ctx.NewError("workflow.unknownTransform", {std::string("copy_slice")}));
  std::memmove(buffer.data() + targetOffset, source.data() + sourceOffset, static_cast<std::size_t>(length));
  return {};
}

Status WriteHexFromVariable(Runner& runner, Bytes& buffer, const Options& t) {
  RunContext& ctx = runner.Context();
  const std::int64_t targetOffset = OptionWhole(t, "target_offset", 0);
  auto name = profile::RequireOptionString(t, "variable");
  if (!name) return Fail(name.error());
  const std::int64_t delta = OptionWhole(t, "delta_last_byte", 0);

  auto it = ctx.vars.find(*name);
  if (it == ctx.vars.end() || it->second.is_null()) return Fail(ctx.NewError("workflow.varEmpty", {*name}));
  const std::string raw = it->second.is_string() ? it->second.get<std::string>() : profile::ValueText(it->second);
  std::string text(text::TrimSpace(raw));
  std::erase_if(text, [](char c) { return c == ':' || c == '-'; });
  // Trimmed again so that blanks between separators (" : : ") count as empty.
  text = std::string(text::TrimSpace(text));
  if (text.empty()) return Fail(ctx.NewError("workflow.varEmpty", {*name}));
  auto bytes = DecodeHex(text);
  if (!bytes) return Fail(ctx.NewError("workflow.varInvalidHex", {*name, bytes.error()}));
  // Modulo 256 also for negative deltas: two's complement keeps the low byte.
  bytes->back() = static_cast<std::uint8_t>(bytes->back() + static_cast<std::uint64_t>(delta));

  const auto bufferSize = static_cast<std::int64_t>(buffer.size());
  // Bytes that would pass the end are dropped, all of them at the end itself;
  // only an offset beyond it names no place in the buffer.
  if (targetOffset < 0 || targetOffset > bufferSize) {
    return Fail(Format("transform `write_hex_from_variable`: target_offset %d is outside the buffer of %d bytes",
                       {targetOffset, bufferSize}));
  }
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(bytes->size()), bufferSize - targetOffset);
  // An empty buffer's data() may be null, which memcpy may not see even for no bytes.
  if (n > 0) std::memcpy(buffer.data() + targetOffset, bytes->data(), static_cast<std::size_t>(n));
  return {};
}

Status Edit(Runner& runner, Bytes& buffer, std::span<const std::uint8_t> unedited,
            const std::vector<const Options*>& transforms) {
  for (const Options* t : transforms) {
    const std::string type = OptionString(*t, "type");
    Status done;
    if (type == "replace_constant_after_pattern") {
      done = ReplaceConstant(buffer, *t, type);
    } else if (type == "replace_random_after_pattern") {
      done = ReplaceRandom(buffer, *t, type);
    } else if (type == "copy_slice") {
      done = CopySlice(runner, buffer, unedited, *t);
    } else if (type == "write_hex_from_variable") {
      done = WriteHexFromVariable(runner, buffer, *t);
    } else {
      return Fail(runner.Context().NewError("workflow.unknownTransform", {type}));
    }
    if (!done) return done;
  }
  return {};
}

bool NeedsUnedited(const std::vector<const Options*>& transforms) {
  return std::any_of(transforms.begin(), transforms.end(), [](const Options* t) {
    auto it = t->find("source");
    return OptionString(*t, "type") == "copy_slice" && (it == t->end() || !it->is_object());
  });
}

// A second copy of a large buffer may not fit: an error, not the end of the program.
Error OutOfMemory(std::size_t size) {
  return PlainError(Format("not enough memory for a copy of %d bytes", {static_cast<std::int64_t>(size)}));
}

// The rest of an open file.
Result<Bytes> ReadAll(int fd, const std::string& path) {
  Bytes out;
  struct stat st {};
  // Sized once from the file system so that a large file is not reallocated.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
  }
  std::size_t got = 0;
  std::array<std::uint8_t, 64 * 1024> spill{};
  for (;;) {
    const bool full = got == out.size();
    std::uint8_t* dst = full ? spill.data() : out.data() + got;
    const std::size_t room = full ? spill.size() : out.size() - got;
    const ssize_t n = ::read(fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, errno));
    }
    if (n == 0) break;
    if (full) {
      out.insert(out.end(), spill.begin(), spill.begin() + n);
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool SystemRandomFill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes RandomizeField(std::span<const std::uint8_t> field, std::int64_t n, std::string_view charsetName,
                     const RandomFill& random) {
  // An unknown or empty name is no error: the transform's default set stands in.
  const std::string* named = Charset(charsetName);
  const std::string_view set = named ? *named : *Charset("alnum");
  Bytes out(field.begin(), field.end());
  const std::size_t from =
      (n > 0 && static_cast<std::uint64_t>(n) <= field.size()) ? field.size() - static_cast<std::size_t>(n) : 0;
  // Bytes at or above limit are drawn again: below it every character has the
  // same number of byte values, so the modulo adds no bias.
  const unsigned limit = 256 - 256 % set.size();
  std::array<std::uint8_t, 256> pool{};
  std::size_t have = 0, next = 0;
  for (std::size_t i = from; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(set[0]);
    for (;;) {
      if (next == have) {
        // A little more than the characters still due, for the rejected draws.
        const std::size_t want = std::min(pool.size(), out.size() - i + 16);
        if (!random(std::span<std::uint8_t>(pool.data(), want))) {
          have = next = 0;
          break;
        }
        have = want;
        next = 0;
      }
      const std::uint8_t b = pool[next++];
      if (b < limit) {
        out[i] = static_cast<std::uint8_t>(set[b % set.size()]);
        break;
      }
    }
  }
  return out;
}

std::vector<const Options*> ObjectList(const Options& options, std::string_view key) {
  std::vector<const Options*> out;
  if (!options.is_object()) return out;
  auto it = options.find(key);
  if (it == options.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

Status TransformInPlace(Runner& runner, Bytes& buffer, const std::vector<const Options*>& transforms) {
  Bytes unedited;
  try {
    if (NeedsUnedited(transforms)) unedited = buffer;
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory(buffer.size()));
  }
  return Edit(runner, buffer, unedited, transforms);
}

Error FileError(std::string_view op, const std::string& path, int err) {
  return PlainError(std::string(op) + " " + path + ": " + sys::ErrnoText(err));
}

Result<Bytes> ReadWholeFile(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(FileError("open", path, errno));
  // A file larger than the memory can hold is an error, not the end of the program.
  try {
    return ReadAll(fd.Get(), path);
  } catch (const std::bad_alloc&) {
    return Fail(FileError("read", path, ENOMEM));
  }
}

bool WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace rq::workflow
