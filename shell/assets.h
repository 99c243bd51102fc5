// Mapping of request paths to embedded files, shared by both front doors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rq::shell {

// The Content-Type to serve a file with, by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view MimeType(std::string_view path);

// The page path ("assets/x.js") for a URL path below the page root ("/assets/x.js?v=1"):
// query and fragment dropped, %XX decoded, a directory gives its index.html.
// nullopt for a malformed escape or a NUL byte.
std::optional<std::string> PagePath(std::string_view urlPath);

// Whether the page may have an address opened outside: http(s) with a host,
// or mailto; nothing with blanks or control characters (no file:, no javascript:).
bool IsOpenableUrl(std::string_view url);

}  // namespace rq::shell
