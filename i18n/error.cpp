#include "i18n/error.h"

namespace rq {

Error Error::Plain(std::string text) {
  Error e;
  e.message_ = std::move(text);
  return e;
}

Error Error::Wrap(std::string_view format, const Args& args, Error cause) {
  Error e;
  e.message_ = FormatWrapped(format, args, cause.Text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Transport(std::string message, std::string key, Args args, std::optional<Error> cause) {
  Error e;
  e.kind_ = ErrorKind::Transport;
  e.message_ = std::move(message);
  e.key_ = std::move(key);
  e.args_ = std::move(args);
  if (cause) e.cause_ = std::make_shared<const Error>(std::move(*cause));
  return e;
}

Error Error::TransportWrap(Error cause) {
  Error e;
  e.kind_ = ErrorKind::Transport;
  e.message_ = cause.Text();
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Localized(std::string message, std::string key, Args args) {
  Error e;
  e.kind_ = ErrorKind::Localized;
  e.message_ = std::move(message);
  e.key_ = std::move(key);
  e.args_ = std::move(args);
  return e;
}

std::string Error::Text() const {
  if (kind_ == ErrorKind::Transport && cause_ && !key_.empty()) return message_ + ": " + cause_->Text();
  return message_;
}

std::optional<KeyedMessage> FindKey(const Error& error) {
  auto first = [&](ErrorKind kind) -> const Error* {
    for (const Error* e = &error; e; e = e->Cause())
      if (e->Kind() == kind) return e;
    return nullptr;
  };
  for (ErrorKind kind : {ErrorKind::Transport, ErrorKind::Localized}) {
    const Error* e = first(kind);
    if (e && !e->Key().empty()) return KeyedMessage{e->Key(), e->Arguments(), e->Cause() ? e->Cause()->Text() : ""};
  }
  return std::nullopt;
}

std::string ReaderErrorText(const std::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

}  // namespace rq
