#include "platform/handover.hpp"

#include <algorithm>

namespace velmora::platform {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

bool is_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kHandOverMaxToken) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

std::string hand_over_message(std::uint32_t tag, std::string_view token, std::string_view payload) {
  if (!is_activation_token(token)) token = {};
  std::string out;
  out.reserve(kHandOverHeaderSize + token.size() + payload.size());
  put_u32(out, tag);
  put_u32(out, static_cast<std::uint32_t>(token.size()));
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out += token;
  out += payload;
  return out;
}

HandOverReader::State HandOverReader::feed(std::string_view bytes) {
  if (state_ == State::Complete && !bytes.empty()) state_ = State::Bad;
  if (state_ != State::NeedMore) return state_;

  if (header_.size() < kHandOverHeaderSize) {
    const std::size_t take = std::min(bytes.size(), kHandOverHeaderSize - header_.size());
    header_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (header_.size() < kHandOverHeaderSize) return state_;
    tag_ = get_u32(header_, 0);
    token_size_ = get_u32(header_, 4);
    payload_size_ = get_u32(header_, 8);
    if (tag_ != accepted_tag_) return state_ = State::Ignored;
    if (token_size_ > kHandOverMaxToken || payload_size_ > kHandOverMaxPayload) {
      return state_ = State::Bad;
    }
    token_.reserve(token_size_);
    payload_.reserve(payload_size_);
  }

  const std::size_t to_token = std::min(bytes.size(), token_size_ - token_.size());
  token_.append(bytes.substr(0, to_token));
  bytes.remove_prefix(to_token);
  const std::size_t to_payload = std::min(bytes.size(), payload_size_ - payload_.size());
  payload_.append(bytes.substr(0, to_payload));
  bytes.remove_prefix(to_payload);

  if (token_.size() < token_size_ || payload_.size() < payload_size_) return state_;
  if (!bytes.empty()) return state_ = State::Bad;
  if (!is_activation_token(token_)) token_.clear();
  return state_ = State::Complete;
}

}  // namespace velmora::platform
