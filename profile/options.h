// Reading a step's options leniently: texts, whole numbers, flags and nested
// objects, each with the conversions every step handler shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/error.h"
#include "profile/model.h"

namespace rq::profile {

// "" for an absent or null option; a text unchanged; any other value in its
// text form (numbers shortest round-trip, lists "[a b]", objects "map[k:v]").
std::string OptionString(const Options& options, std::string_view key);
// OptionString, failing with "required option `key` is missing" when empty.
Result<std::string> RequireOptionString(const Options& options, std::string_view key);
// A number truncated toward zero (clamped to the 64-bit range); absent for
// anything that is not a finite number.
std::optional<std::int64_t> OptionInt(const Options& options, std::string_view key);
// The nested object itself; fails when absent, null or not an object.
Result<const Options*> RequireOptionObject(const Options& options, std::string_view key);

// OptionInt with a default for everything that is not a number.
std::int64_t OptionWhole(const Options& options, std::string_view key, std::int64_t fallback);
// true for JSON true and any number other than 0, false for false and 0, the
// default for every other value.
bool OptionFlag(const Options& options, std::string_view key, bool fallback);
// The text form of any option value, as OptionString prints it.
std::string ValueText(const nlohmann::json& value);

}  // namespace rq::profile
