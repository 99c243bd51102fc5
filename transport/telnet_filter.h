// The telnet protocol filter of the shell connection: strips negotiation and
// subnegotiation from the byte stream and answers every request. Pure; keeps
// its state between feeds so a command split over two reads is still seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rq::transport {

class TelnetFilter {
 public:
  struct Output {
    std::string data;     // the shell's text
    std::string replies;  // negotiation answers, three bytes each, in order
  };

  Output Feed(std::string_view input);

  // The answer (WILL/WONT/DO/DONT) to a negotiation request.
  static std::uint8_t Answer(std::uint8_t verb, std::uint8_t option);

 private:
  enum class State : std::uint8_t { Data, Command, Option, Subnegotiation, SubnegotiationCommand };
  State state_ = State::Data;
  std::uint8_t pendingVerb_ = 0;
};

}  // namespace rq::transport
