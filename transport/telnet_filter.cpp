#include "transport/telnet_filter.h"

namespace rq::transport {
namespace {

constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240;
constexpr std::uint8_t kWill = 251, kWont = 252, kDo = 253, kDont = 254;
constexpr std::uint8_t kEcho = 1, kSuppressGoAhead = 3;

}  // namespace

std::uint8_t TelnetFilter::Answer(std::uint8_t verb, std::uint8_t option) {
  switch (verb) {
    case kWill: return option == kEcho || option == kSuppressGoAhead ? kDo : kDont;
    case kWont: return kDont;
    case kDo: return option == kSuppressGoAhead ? kWill : kWont;
    default: return kWont;  // DONT
  }
}

TelnetFilter::Output TelnetFilter::Feed(std::string_view input) {
  Output out;
  out.data.reserve(input.size());
  for (char ch : input) {
    const auto b = static_cast<std::uint8_t>(ch);
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Command;
        else
          out.data.push_back(ch);
        break;
      case State::Command:
        if (b == kSb) {
          state_ = State::Subnegotiation;
        } else if (b >= kWill && b <= kDont) {
          pendingVerb_ = b;
          state_ = State::Option;
        } else if (b == kIac) {
          out.data.push_back(ch);
          state_ = State::Data;
        } else {
          state_ = State::Data;  // two-byte command (NOP, GA, ...)
        }
        break;
      case State::Option:
        out.replies.push_back(static_cast<char>(kIac));
        out.replies.push_back(static_cast<char>(Answer(pendingVerb_, b)));
        out.replies.push_back(ch);
        state_ = State::Data;
        break;
      case State::Subnegotiation:
        if (b == kIac) state_ = State::SubnegotiationCommand;
        break;
      case State::SubnegotiationCommand:
        state_ = b == kSe ? State::Data : State::Subnegotiation;
        break;
    }
  }
  return out;
}

}  // namespace rq::transport
