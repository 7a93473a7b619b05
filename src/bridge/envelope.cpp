#include "bridge/envelope.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace velmora::bridge {
namespace {

using Json = nlohmann::json;

std::optional<std::int64_t> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<Envelope> read_envelope(std::string_view json) {
  const Json message = Json::parse(json, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  const auto marker = message.find("__vl");
  if (marker == message.end() || integer(*marker) != 1) return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  const auto number = integer(*id);
  if (!number) return std::nullopt;
  Envelope envelope;
  envelope.id = *number;
  const auto command = message.find("cmd");
  const auto args = message.find("args");
  if (command != message.end() && command->is_string() && args != message.end() &&
      args->is_string()) {
    envelope.command = command->get<std::string>();
    envelope.args = args->get<std::string>();
  }
  return envelope;
}

std::string envelope_answer(std::int64_t id, const std::optional<std::string>& error) {
  Json message = {{"__vl", 1}, {"id", id}, {"ok", !error.has_value()}};
  if (error) message["error"] = *error;
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmora::bridge
