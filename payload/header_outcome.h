// How the unpacker reads libarchive's result of a header read. Internal to
// the unpacker; here so that its table can be tested.
#pragma once

namespace rq::payload {

enum class HeaderOutcome {
  kEntry,          // an entry to unpack (OK, or WARN with the entry usable)
  kEnd,            // no more entries
  kEntryFailed,    // this entry cannot be read; it may still have its name
  kArchiveFailed,  // nothing more can be read (RETRY, FATAL, anything else)
};

// result: a libarchive status code (ARCHIVE_OK, ARCHIVE_WARN, ...).
HeaderOutcome OutcomeOf(int result);

}  // namespace rq::payload
