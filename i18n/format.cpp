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

std::string Format(std::string_view format, const Args& args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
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
      case 's':
      case 'd':
      case 'w':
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
  if (next < args.size()) {
    out += ": ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += ArgText(args[k]);
    }
  }
  return out;
}

}  // namespace rq
