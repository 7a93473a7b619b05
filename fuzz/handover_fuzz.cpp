// libFuzzer target: the hand-over channel of the running client, from the
// bytes a peer sends to the launch it acts on.
//
// Input layout: the first byte gives the size of the pieces in which the rest
// arrives (1 to 256 bytes); the rest is what the peer sends. The reader must
// decide within its limits and never change its mind (except to Bad on bytes
// after a complete message); a complete launch is read back into valid UTF-8
// pieces without "|", which rebuild the payload's text, and is handled with
// no platform facility installed. The rest is also read as a bare payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/single_instance.hpp"
#include "platform/handover.hpp"
#include "platform/text.hpp"

namespace {

using velmora::platform::HandOverReader;

[[noreturn]] void violation() { __builtin_trap(); }

void check_payload(std::string_view data) {
  const auto launch = velmora::app::read_launch_payload(data);
  if (!velmora::text::is_valid(launch.working_directory)) violation();
  if (launch.working_directory.find('|') != std::string::npos) violation();
  for (const auto& arg : launch.args) {
    if (!velmora::text::is_valid(arg) || arg.find('|') != std::string::npos) violation();
    if (arg.find('\0') != std::string::npos) violation();
  }
  // Joining the pieces again gives the text up to the first NUL, made valid.
  const std::string text = velmora::text::decode_lossy(data.substr(0, data.find('\0')));
  if (velmora::app::launch_payload(launch.working_directory, launch.args) != text + '\0') {
    violation();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  check_payload(sent);

  HandOverReader reader(velmora::app::kHandOverTag);
  HandOverReader::State state = HandOverReader::State::NeedMore;
  for (std::size_t at = 0; at < sent.size(); at += piece) {
    const HandOverReader::State next = reader.feed(sent.substr(at, piece));
    if (state != HandOverReader::State::NeedMore && next != state &&
        !(state == HandOverReader::State::Complete && next == HandOverReader::State::Bad)) {
      violation();
    }
    state = next;
  }
  if (state != reader.state()) violation();
  if (state == HandOverReader::State::Ignored && reader.tag() == velmora::app::kHandOverTag) {
    violation();
  }
  if (state != HandOverReader::State::Complete) return 0;

  if (reader.tag() != velmora::app::kHandOverTag) violation();
  if (reader.payload().size() > velmora::platform::kHandOverMaxPayload) violation();
  if (!reader.token().empty() && !velmora::platform::is_activation_token(reader.token())) {
    violation();
  }
  // What was read is what a sender of that launch sends (its token, when it
  // was kept, included).
  if (!sent.ends_with(reader.payload())) violation();
  if (!reader.token().empty() &&
      velmora::platform::hand_over_message(velmora::app::kHandOverTag, reader.token(),
                                           reader.payload()) != sent) {
    violation();
  }
  check_payload(reader.payload());
  velmora::app::receive_hand_over(reader.tag(), reader.payload());
  return 0;
}
