// Any byte string must give a profile or an error, never a crash; and the
// document reader must agree with nlohmann's reader on what is JSON, except
// where that reader is known to differ: it stops at a NUL byte, refuses
// unpaired surrogates and numbers beyond a double, and has no depth bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "profile/json_document.h"
#include "profile/options.h"
#include "profile/parser.h"

namespace {

using json = nlohmann::json;

// Records why nlohmann's reader refused a text.
struct Acceptor : nlohmann::json_sax<json> {
  int id = 0;
  std::string what;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    id = e.id;
    what = e.what();
    return false;
  }
};

void CompareReaders(std::string_view text) {
  auto ours = rq::profile::jsondoc::Document::Read(text);
  Acceptor acceptor;
  bool theirs = json::sax_parse(text, &acceptor);
  if (theirs && !ours && text.find('\0') == std::string_view::npos &&
      !ours.error().Text().starts_with("nesting deeper than"))
    std::abort();
  // 406: a number beyond a double; 101 on a surrogate: an unpaired one.
  if (ours && !theirs && acceptor.id != 406 && acceptor.what.find("surrogate") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CompareReaders(text);
  auto profile = rq::profile::Parse(text, "pw");
  if (profile) {
    for (const auto& phase : profile->phases)
      for (const auto& step : phase.steps)
        for (const auto& [key, value] : step.options.items()) {
          (void)rq::profile::OptionString(step.options, key);
          (void)rq::profile::OptionInt(step.options, key);
        }
  } else {
    (void)profile.error().Text();
  }
  return 0;
}
