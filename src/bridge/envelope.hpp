// The envelope of a host-command call that a page posts as a web message:
// {"__vl":1,"id":<integer>,"cmd":"<name>","args":"<JSON text>"}. Reading it
// never throws, whatever the page sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::bridge {

struct Envelope {
  std::int64_t id = 0;
  // Both set, or neither: a call whose command or arguments are missing or
  // not text is answered "the call could not be read".
  std::optional<std::string> command;
  std::optional<std::string> args;
};

// The call a web message carries; nullopt when it is none of the bridge's
// (not JSON, not an object, no "__vl" equal to the number 1, no integer "id"):
// such a message gets no answer.
std::optional<Envelope> read_envelope(std::string_view json);

// The answer to call `id`: {"__vl":1,"id":id,"ok":true} or with
// "ok":false and "error":<text>. Text that is not UTF-8 is replaced, never
// thrown on.
std::string envelope_answer(std::int64_t id, const std::optional<std::string>& error);

}  // namespace velmora::bridge
