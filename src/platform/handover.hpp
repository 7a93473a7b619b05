// The message a second launch sends to the running client over the hand-over
// channel, and its reading on the receiving side. Layout, little-endian:
//
//   u32 tag             the launch tag; a message with any other tag is ignored
//   u32 token size      bytes of the desktop's activation token (may be 0)
//   u32 payload size    bytes of the launch payload, its final NUL included
//   token, payload
//
// The receiver answers one acknowledgement byte once the launch has been
// handled; the sender ends after it (or after the channel closes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr std::size_t kHandOverHeaderSize = 12;
inline constexpr std::size_t kHandOverMaxToken = 1024;
inline constexpr std::size_t kHandOverMaxPayload = 64 * 1024;
inline constexpr char kHandOverAck = '\x06';

// The whole message. A token that would not pass the reader's check is left
// out rather than sent.
std::string hand_over_message(std::uint32_t tag, std::string_view token, std::string_view payload);

// Whether a text may serve as an activation token: 1 to kHandOverMaxToken
// bytes of printable ASCII without spaces.
bool is_activation_token(std::string_view token);

// Reads one message from the bytes as they arrive.
class HandOverReader {
 public:
  // Messages tagged `accepted_tag` are read; any other tag is Ignored.
  explicit HandOverReader(std::uint32_t accepted_tag) : accepted_tag_(accepted_tag) {}

  enum class State {
    NeedMore,  // nothing decided yet
    Complete,  // a whole message with the accepted tag: tag(), token(), payload()
    Ignored,   // another tag: close without acting
    Bad,       // sizes over the limits, or bytes after the message: drop the peer
  };

  // Takes the next bytes; returns the state after them. Once the state is
  // anything but NeedMore it no longer changes, except that further bytes
  // after a complete message make it Bad.
  State feed(std::string_view bytes);
  State state() const { return state_; }

  std::uint32_t tag() const { return tag_; }
  // The token when it passes is_activation_token, else empty.
  const std::string& token() const { return token_; }
  const std::string& payload() const { return payload_; }

 private:
  std::uint32_t accepted_tag_;
  State state_ = State::NeedMore;
  std::string header_;
  std::uint32_t tag_ = 0;
  std::size_t token_size_ = 0, payload_size_ = 0;
  std::string token_, payload_;
};

}  // namespace velmora::platform
