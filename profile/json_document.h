// The profile parser's JSON reader (internal to the profile module): accepts
// exactly one well-formed JSON value (RFC 8259) with nothing after it, in time
// and memory linear in the text, up to 4 GiB less one byte. A leading UTF-8
// byte-order mark is skipped.
// Values stay spans of the text until read, so a value nobody reads is never
// decoded: an unpaired \u surrogate or a number beyond a double's range is
// well-formed JSON and fails only where a caller reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/error.h"

namespace rq::profile::jsondoc {

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// Containers nest at most this deep; deeper documents are refused.
constexpr std::size_t kMaxDepth = 256;

class Document;

// A handle on one value of a Document; valid while the Document lives.
class Value {
 public:
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsString() const { return kind() == Kind::String; }
  // "null", "boolean", "number", "string", "array" or "object".
  const char* KindName() const;

  // The value as written in the text (a string with its quotes).
  std::string_view Raw() const;
  bool Boolean() const;  // true for the literal true
  // A string's characters; fails on an unpaired surrogate (and on anything
  // but a string).
  Result<std::string> Text() const;
  // The string equals name exactly, escapes decoded.
  bool Is(std::string_view name) const;
  // A number as the nearest double; fails when it lies beyond a double's
  // range (a magnitude too small for one reads as zero).
  Result<double> Double() const;
  // A number written without fraction or exponent that fits 64 bits.
  Result<std::int64_t> Integer() const;

  // Containers: the number of elements or members, and each by position in
  // document order (duplicate keys included).
  std::size_t Size() const;
  Value Element(std::size_t i) const;
  Value Key(std::size_t i) const;
  Value Member(std::size_t i) const;
  // The value of the last member whose key is exactly name: the later key
  // in the document wins. None on anything but an object.
  std::optional<Value> Find(std::string_view name) const;

 private:
  friend class Document;
  Value(const Document* doc, std::uint32_t node) : doc_(doc), node_(node) {}
  const Document* doc_;
  std::uint32_t node_;
};

class Document {
 public:
  // Reads text, which must outlive the Document and every Value of it. The
  // error says what was found at which byte offset.
  static Result<Document> Read(std::string_view text);

  Value Root() const { return Value(this, 0); }

 private:
  friend class Value;
  friend class Reader;
  struct Node {
    Kind kind;
    bool escaped;     // a string holding backslash escapes
    std::uint32_t a;  // scalars: first byte; containers: first child slot
    std::uint32_t b;  // scalars: end byte; containers: number of children
  };
  std::string_view text_;
  std::vector<Node> nodes_;
  // Children of every container, each container's contiguous; an object's
  // as key, value pairs.
  std::vector<std::uint32_t> children_;
};

}  // namespace rq::profile::jsondoc
