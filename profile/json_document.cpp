#include "profile/json_document.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace rq::profile::jsondoc {
namespace {

std::string Offset(std::size_t at) { return " at offset " + std::to_string(at); }

std::string CharText(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// A number as an error shows it: very long ones are cut.
std::string Shown(std::string_view raw) {
  constexpr std::size_t kShown = 64;
  return raw.size() <= kShown ? std::string(raw) : std::string(raw.substr(0, kShown)) + "...";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), 0 if none.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  unsigned c = byte(0);
  if (in(c, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

unsigned Hex4(std::string_view s, std::size_t at) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(HexValue(s[at + k]));
  return v;
}

// Decodes the escapes of an already validated string body (text[begin, end)).
// Returns the offset of an unpaired surrogate's escape, or npos.
std::size_t Unescape(std::string_view text, std::size_t begin, std::size_t end, std::string& out) {
  out.clear();
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end;) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    char e = text[i + 1];
    if (e != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      out += kTo[kFrom.find(e)];
      i += 2;
      continue;
    }
    char32_t c = Hex4(text, i + 2);
    if (c >= 0xDC00 && c <= 0xDFFF) return i;
    if (c >= 0xD800 && c <= 0xDBFF) {
      bool paired = i + 12 <= end && text[i + 6] == '\\' && text[i + 7] == 'u';
      char32_t low = paired ? Hex4(text, i + 8) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return i;
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
      i += 12;
      continue;
    }
    AppendUtf8(out, c);
    i += 6;
  }
  return std::string_view::npos;
}

}  // namespace

// One pass over the text with an explicit stack of open containers.
class Reader {
 public:
  Reader(std::string_view text, Document& doc) : t_(text), d_(doc) {}

  Status Run() {
    // Offsets are kept in 32 bits; the end of the text is the largest one.
    if (t_.size() > std::numeric_limits<std::uint32_t>::max()) return Fail("document of 4 GiB or more");
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    for (;;) {
      while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
      if (i_ == t_.size()) return done_ ? Status() : Fail(EndOfInput());
      if (done_) return Fail(Invalid("after top-level value"));
      if (auto st = Step(); !st) return st;
    }
  }

 private:
  enum class Want { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  struct Frame {
    std::uint32_t node;
    std::size_t mark;  // where its children start in pending_
  };

  static Error EndOfInput() { return Error::Plain("unexpected end of JSON input"); }
  Error Invalid(const std::string& context) const {
    return Error::Plain("invalid character " + CharText(static_cast<unsigned char>(t_[i_])) + " " + context +
                        Offset(i_));
  }

  Status Step() {
    char c = t_[i_];
    switch (want_) {
      case Want::ValueOrClose:
        if (c == ']') return Close();
        [[fallthrough]];
      case Want::Value:
        return ReadValue(c);
      case Want::KeyOrClose:
        if (c == '}') return Close();
        [[fallthrough]];
      case Want::Key:
        if (c != '"') return Fail(Invalid("looking for beginning of object key string"));
        want_ = Want::Colon;
        return ReadString();  // a key: the colon comes next
      case Want::Colon:
        if (c != ':') return Fail(Invalid("after object key"));
        ++i_;
        want_ = Want::Value;
        return {};
      case Want::CommaOrClose: {
        bool object = d_.nodes_[open_.back().node].kind == Kind::Object;
        if (c == ',') {
          ++i_;
          want_ = object ? Want::Key : Want::Value;
          return {};
        }
        if (c == (object ? '}' : ']')) return Close();
        return Fail(Invalid(object ? "after object key:value pair" : "after array element"));
      }
    }
    return {};
  }

  std::uint32_t Add(Kind kind, std::size_t a, std::size_t b, bool escaped = false) {
    auto node = static_cast<std::uint32_t>(d_.nodes_.size());
    d_.nodes_.push_back({kind, escaped, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    if (!open_.empty()) pending_.push_back(node);
    return node;
  }

  void ValueDone() {
    if (open_.empty())
      done_ = true;
    else
      want_ = Want::CommaOrClose;
  }

  Status ReadValue(char c) {
    if (c == '{' || c == '[') {
      if (open_.size() == kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      std::uint32_t node = Add(c == '{' ? Kind::Object : Kind::Array, 0, 0);
      open_.push_back({node, pending_.size()});
      want_ = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
      ++i_;
      return {};
    }
    Status st;
    if (c == '"')
      st = ReadString();
    else if (c == '-' || IsDigit(c))
      st = ReadNumber();
    else if (c == 't')
      st = ReadLiteral("true", Kind::Boolean);
    else if (c == 'f')
      st = ReadLiteral("false", Kind::Boolean);
    else if (c == 'n')
      st = ReadLiteral("null", Kind::Null);
    else
      return Fail(Invalid("looking for beginning of value"));
    if (st) ValueDone();
    return st;
  }

  Status Close() {
    Frame frame = open_.back();
    open_.pop_back();
    Document::Node& node = d_.nodes_[frame.node];
    std::size_t count = pending_.size() - frame.mark;
    node.a = static_cast<std::uint32_t>(d_.children_.size());
    node.b = static_cast<std::uint32_t>(node.kind == Kind::Object ? count / 2 : count);
    d_.children_.insert(d_.children_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(frame.mark),
                        pending_.end());
    pending_.resize(frame.mark);
    ++i_;
    ValueDone();
    return {};
  }

  Status ReadString() {
    std::size_t begin = ++i_;
    bool escaped = false;
    for (;;) {
      if (i_ >= t_.size()) return Fail(EndOfInput());
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (auto st = SkipEscape(); !st) return st;
      } else if (c < 0x20) {
        return Fail(Invalid("in string literal"));
      } else if (c < 0x80) {
        ++i_;
      } else if (std::size_t len = Utf8Length(t_, i_)) {
        i_ += len;
      } else {
        return Fail("invalid UTF-8 in string literal" + Offset(i_));
      }
    }
    Add(Kind::String, begin, i_, escaped);
    ++i_;
    return {};
  }

  Status SkipEscape() {
    if (++i_ == t_.size()) return Fail(EndOfInput());
    char e = t_[i_];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      ++i_;
      return {};
    }
    if (e != 'u') return Fail(Invalid("in string escape code"));
    for (int k = 0; k < 4; ++k) {
      if (++i_ == t_.size()) return Fail(EndOfInput());
      if (HexValue(t_[i_]) < 0) return Fail(Invalid("in \\u hexadecimal character escape"));
    }
    ++i_;
    return {};
  }

  // Digits at i_; fails with context when there is none.
  Status Digits(const char* context) {
    if (i_ == t_.size()) return Fail(EndOfInput());
    if (!IsDigit(t_[i_])) return Fail(Invalid(context));
    while (i_ < t_.size() && IsDigit(t_[i_])) ++i_;
    return {};
  }

  Status ReadNumber() {
    std::size_t begin = i_;
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (auto st = Digits("in numeric literal"); !st) {
      return st;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (auto st = Digits("after decimal point in numeric literal"); !st) return st;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (auto st = Digits("in exponent of numeric literal"); !st) return st;
    }
    Add(Kind::Number, begin, i_);
    return {};
  }

  Status ReadLiteral(std::string_view word, Kind kind) {
    std::size_t begin = i_;
    for (char w : word) {
      if (i_ == t_.size()) return Fail(EndOfInput());
      if (t_[i_] != w) return Fail(Invalid("in literal " + std::string(word)));
      ++i_;
    }
    Add(kind, begin, i_);
    return {};
  }

  std::string_view t_;
  Document& d_;
  std::size_t i_ = 0;
  bool done_ = false;
  Want want_ = Want::Value;
  std::vector<Frame> open_;
  std::vector<std::uint32_t> pending_;  // children of the open containers
};

Result<Document> Document::Read(std::string_view text) {
  Document doc;
  doc.text_ = text;
  if (auto st = Reader(text, doc).Run(); !st) return Fail(st.error());
  return doc;
}

Kind Value::kind() const { return doc_->nodes_[node_].kind; }

const char* Value::KindName() const {
  static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  return kNames[static_cast<int>(kind())];
}

std::string_view Value::Raw() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind == Kind::String) return doc_->text_.substr(n.a - 1, n.b - n.a + 2);
  return doc_->text_.substr(n.a, n.b - n.a);
}

bool Value::Boolean() const { return kind() == Kind::Boolean && Raw() == "true"; }

Result<std::string> Value::Text() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::String) return Fail(std::string("cannot decode ") + KindName() + " as a string");
  if (!n.escaped) return std::string(doc_->text_.substr(n.a, n.b - n.a));
  std::string out;
  std::size_t bad = Unescape(doc_->text_, n.a, n.b, out);
  if (bad != std::string_view::npos)
    return Fail("string holds an unpaired surrogate " + std::string(doc_->text_.substr(bad, 6)) + Offset(bad));
  return out;
}

bool Value::Is(std::string_view name) const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::String) return false;
  if (!n.escaped) return doc_->text_.substr(n.a, n.b - n.a) == name;
  auto text = Text();
  return text && *text == name;
}

Result<double> Value::Double() const {
  std::string_view raw = Raw();
  double v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc::result_out_of_range) return v;
  // Out of range either way: an overflow when the magnitude is 1 or more,
  // else an underflow, which reads as zero.
  bool negative = raw.starts_with('-');
  std::size_t e = raw.find_first_of("eE");
  std::string_view digits = raw.substr(negative, e - negative);
  std::size_t whole = std::min(digits.find('.'), digits.size());
  std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // The decimal exponent of the first significant digit.
  auto magnitude = first < whole ? static_cast<std::int64_t>(whole - first - 1)
                                 : -static_cast<std::int64_t>(first - whole);
  std::int64_t exponent = 0;  // saturated: beyond any double either way
  if (e != std::string_view::npos) {
    for (std::size_t k = e + 1; k < raw.size(); ++k)
      if (IsDigit(raw[k])) exponent = std::min<std::int64_t>(exponent * 10 + (raw[k] - '0'), 1'000'000'000);
    if (raw[e + 1] == '-') exponent = -exponent;
  }
  if (magnitude + exponent >= 0) return Fail("cannot decode number " + Shown(raw) + " as a double: out of range");
  return negative ? -0.0 : 0.0;
}

Result<std::int64_t> Value::Integer() const {
  std::string_view raw = Raw();
  if (raw.find_first_of(".eE") != std::string_view::npos)
    return Fail("cannot decode number " + Shown(raw) + " as an integer");
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc()) return Fail("cannot decode number " + Shown(raw) + " as a 64-bit integer");
  return v;
}

std::size_t Value::Size() const {
  const auto& n = doc_->nodes_[node_];
  return n.kind == Kind::Array || n.kind == Kind::Object ? n.b : 0;
}

Value Value::Element(std::size_t i) const { return Value(doc_, doc_->children_[doc_->nodes_[node_].a + i]); }
Value Value::Key(std::size_t i) const { return Value(doc_, doc_->children_[doc_->nodes_[node_].a + 2 * i]); }
Value Value::Member(std::size_t i) const {
  return Value(doc_, doc_->children_[doc_->nodes_[node_].a + 2 * i + 1]);
}

std::optional<Value> Value::Find(std::string_view name) const {
  if (!IsObject()) return std::nullopt;
  for (std::size_t i = Size(); i-- > 0;)
    if (Key(i).Is(name)) return Member(i);
  return std::nullopt;
}

}  // namespace rq::profile::jsondoc
