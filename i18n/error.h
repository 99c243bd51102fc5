// The one error type of the program, carried by std::expected. An error has a
// text, may carry a catalogue key with arguments (so the application can show
// it again in another language) and may wrap the error that caused it.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/format.h"

namespace rq {

// What kind of record an error is; callers that show errors look for keys in
// Transport and Localized records (see FindKey).
enum class ErrorKind {
  Plain,      // a text, possibly wrapping a cause ("failed to parse phases: %w")
  Transport,  // made by a device transport
  Localized,  // made by the workflow engine
};

class Error {
 public:
  // A plain error with a fixed text.
  static Error Plain(std::string text);
  // A plain error whose text is format filled with args by FormatWrapped:
  // every "%w" stands for the cause's text, which stays reachable through
  // Cause(); the other placeholders take args in order.
  static Error Wrap(std::string_view format, const Args& args, Error cause);
  // A transport error: message is the key's text in the transport's language.
  static Error Transport(std::string message, std::string key, Args args,
                         std::optional<Error> cause = std::nullopt);
  // A transport error that wraps a library or system error: its text is the cause's.
  static Error TransportWrap(Error cause);
  // A workflow error: message is the key's text in the language of the moment.
  static Error Localized(std::string message, std::string key, Args args);

  ErrorKind Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  const std::string& Key() const { return key_; }
  const Args& Arguments() const { return args_; }
  const Error* Cause() const { return cause_.get(); }

  // The error's full text: for a keyed transport error with a cause,
  // "message: cause"; otherwise the message.
  std::string Text() const;

 private:
  ErrorKind kind_ = ErrorKind::Plain;
  std::string message_;
  std::string key_;
  Args args_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::Plain(std::move(text))); }

// The message key and arguments to show for an error: those of the first
// transport error in the chain when its key is set (with its cause's text as
// the detail), else of the first localized error when its key is set, else none.
struct KeyedMessage {
  std::string key;
  Args args;
  // The cause's text of a keyed transport error that has one (the system's or
  // the device's own reason, such as "write /x: No space left on device"),
  // shown after the key's text; empty otherwise.
  std::string detail;
};
std::optional<KeyedMessage> FindKey(const Error& error);

// The text of a JSON reader's exception, without the reader's
// "[json.exception.kind.nnn] " prefix.
std::string ReaderErrorText(const std::exception& e);

}  // namespace rq
