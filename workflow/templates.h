// The {{ name }} placeholders of step options and the named character sets
// of the random-text transform. Both tables are built once and shared
// read-only by every thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "workflow/runner.h"

namespace rq::workflow {

// "{{", optional white space, a name of [a-zA-Z0-9_.-], optional white space, "}}".
const RE2& TemplatePattern();

// What placeholders can reach, built from the run's current state: profile,
// install_method, vars, connections, artifacts, paths.
nlohmann::json TemplateScope(RunContext& ctx);

// The replacement text of one placeholder name ("connections.main.port");
// empty when the name leads nowhere.
std::string LookupTemplateValue(RunContext& ctx, std::string_view name);

// The characters of a named set ("digits", "alpha", "alnum", "hex"), in
// order; nullptr for any other name (what stands in then is the caller's rule).
const std::string* Charset(std::string_view name);

}  // namespace rq::workflow
