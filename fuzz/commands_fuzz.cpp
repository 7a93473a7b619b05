// libFuzzer target: host-command dispatch from a page that may call commands.
//
// Input layout: the first byte picks the command name (one of the five, a
// sixth name, an empty name, or a junk name taken from the input up to the
// first NUL byte) and whether the rest of the input is wrapped in "{" "}";
// the rest is the argument text. The dispatcher must answer either nothing
// (the handler ran) or one of the bridge's three rejection texts, always as
// valid UTF-8, and must never crash. No platform facility is installed, so
// the handlers run against absent seams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/commands.hpp"
#include "bridge/page.hpp"

namespace {

constexpr std::string_view kCommands[] = {"notify", "set_unread", "set_locale", "set_busy",
                                          "set_theme"};
constexpr std::string_view kAllowedPages[] = {
    "https://velmora.com/dashboard", "https://www.velmora.com/chat/r1?x=1#m",
    "https://velmora.com:443/meet/room-7", "https://VELMORA.com/"};

[[noreturn]] void violation() { __builtin_trap(); }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_known(std::string_view name) {
  for (auto c : kCommands)
    if (c == name) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string command;
  switch (selector & 7) {
    case 5:
      command = "set_title";
      break;
    case 6: {
      auto nul = rest.find('\0');
      command = std::string(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
      break;
    }
    case 7:
      command.clear();
      break;
    default:
      command = std::string(kCommands[selector & 7]);
  }
  std::string args = (selector & 8) ? "{" + std::string(rest) + "}" : std::string(rest);
  const std::string page(kAllowedPages[(selector >> 4) & 3]);

  auto reply = velmora::bridge::dispatch_command("main", page, command, args);
  if (!reply) {
    if (!is_known(command)) violation();  // only the five ever run
    return 0;
  }
  const std::string& text = *reply;
  if (velmora::bridge::valid_utf8(text) != text) violation();
  if (starts_with(text, "Command ")) {
    // The page is allowed: only a name outside the five is refused by the access list.
    if (is_known(command)) violation();
    if (text.size() < 27 || text.substr(text.size() - 19) != " not allowed by ACL") violation();
    return 0;
  }
  if (!is_known(command)) violation();
  if (starts_with(text, "command " + command + " missing required key ")) return 0;
  if (starts_with(text, "invalid args `")) {
    if (text.find("` for command `" + command + "`: ") == std::string::npos) violation();
    return 0;
  }
  violation();
}
