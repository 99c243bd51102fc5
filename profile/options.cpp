#include "profile/options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace rq::profile {
namespace {

using json = nlohmann::json;

const json* Find(const Options& options, std::string_view key) {
  if (!options.is_object()) return nullptr;
  auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

// Shortest round-trip digits; plain notation for decimal exponents -4..5.
std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, res.ptr);
}

std::optional<std::int64_t> Truncate(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // 2^63 and beyond clamp to the range (a choice the readers leave open).
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::string ValueText(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return DoubleText(value.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(item);
      }
      return out + "]";
    }
    case json::value_t::object: {
      // nlohmann's object keeps keys in ascending byte order.
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(v);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

std::string OptionString(const Options& options, std::string_view key) {
  const json* v = Find(options, key);
  if (!v || v->is_null()) return "";
  return ValueText(*v);
}

Result<std::string> RequireOptionString(const Options& options, std::string_view key) {
  std::string value = OptionString(options, key);
  if (value.empty()) return Fail(Format("required option `%s` is missing", {std::string(key)}));
  return value;
}

std::optional<std::int64_t> OptionInt(const Options& options, std::string_view key) {
  const json* v = Find(options, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) return Truncate(v->get<double>());
  return std::nullopt;
}

Result<const Options*> RequireOptionObject(const Options& options, std::string_view key) {
  const json* v = Find(options, key);
  if (!v || v->is_null()) return Fail(Format("required object `%s` is missing", {std::string(key)}));
  if (!v->is_object()) return Fail(Format("option `%s` is not an object", {std::string(key)}));
  return v;
}

std::int64_t OptionWhole(const Options& options, std::string_view key, std::int64_t fallback) {
  return OptionInt(options, key).value_or(fallback);
}

bool OptionFlag(const Options& options, std::string_view key, bool fallback) {
  const json* v = Find(options, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  return fallback;
}

}  // namespace rq::profile
