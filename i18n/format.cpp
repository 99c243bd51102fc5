#include "i18n/format.h"

namespace rq {

std::string ArgText(const Arg& arg) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Label& l) const { return l.value; }
  };
  return std::visit(Visitor{}, arg);
}

namespace {

// The one formatting loop; cause, when given, fills every "%w" and takes no argument.
std::string Fill(std::string_view format, const Args& args, const std::string_view* cause) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  bool causeShown = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    switch (verb) {
      case '%':
        out.push_back('%');
        ++i;
        break;
      case 'w':
        if (cause) {
          out += *cause;
          causeShown = true;
          ++i;
          break;
        }
        [[fallthrough]];
      case 's':
      case 'd':
        if (next < args.size()) {
          out += ArgText(args[next++]);
        } else {
          out.push_back('%');
          out.push_back(verb);
        }
        ++i;
        break;
      default:
        out.push_back('%');
        break;
    }
  }
  const bool appendCause = cause && !causeShown;
  if (next < args.size() || appendCause) {
    out += ": ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += ArgText(args[k]);
    }
    if (appendCause) {
      if (next < args.size()) out += ", ";
      out += *cause;
    }
  }
  return out;
}

}  // namespace

std::string Format(std::string_view format, const Args& args) { return Fill(format, args, nullptr); }

std::string FormatWrapped(std::string_view format, const Args& args, std::string_view cause) {
  return Fill(format, args, &cause);
}

}  // namespace rq
