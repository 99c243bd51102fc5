// One journal entry as the text a person reads, in a chosen language. Shared
// by the application's journal view and the command-line run tool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "i18n/error.h"
#include "i18n/journal.h"

namespace rq::workflow {

// A label humanised; else, without a key, the literal text; else the key's
// catalogue text formatted with the arguments (Labels humanised first), or
// the key itself when the catalogue lacks it, then ": " and the literal text
// when there is one. lang "en" is English, anything else Russian.
std::string RenderMessage(const JournalEntry& entry, std::string_view lang);

// An entry's time as local HH:MM:SS; the zero time shows the current time.
std::string JournalTime(std::chrono::system_clock::time_point time);

// A keyed error shown from its key and arguments in lang, then its cause's
// text when it has one; else its own text.
std::string RenderError(const Error& error, std::string_view lang);

}  // namespace rq::workflow
