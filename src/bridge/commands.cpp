// Host commands: who may call them, how their arguments are read, and where
// each one goes.
//
// Access. The client declares one capability, `velmora-desktop`, that grants
// the five commands below to the window `main` when the calling webview shows
//   - an https page on the portal domain (any path), or
//   - an https page on the portal domain's www form (any path), or
//   - one of the shell's own local pages.
// The two remote patterns read like "https://velmora.com/*". The host is
// compared byte for byte with the host the URL parser gives (so a trailing dot,
// a subdomain or the sister organisation's domain never match). A pattern
// without a port matches only the scheme's default port: an address with an
// explicit (non-default) port is refused. Credentials in the address are not
// part of the pattern and do not change the answer.
// The shell's own local pages: on Linux the client loads none today (the
// offline screen is an HTML document shown by the webview, not a page of the
// shell's own scheme), so this set is empty and nothing else is accepted.
//
// Arguments. The argument object is read in the order of each command's
// table; the first absent required key or mistyped value ends the call with
// the bridge's rejection text, and the handler does not run. Numbers are
// judged by the way they are written in the argument text, not by their value
// alone: an unsigned 32-bit argument is an integer written without fraction
// or exponent ("2.0" and "1e3" are refused; "-0" is the integer 0) no larger
// than 4294967295. Optional strings treat null like absence; unknown keys are
// ignored and a repeated key counts with its last value. Argument text that is
// not valid JSON, or a JSON value that is not an object, is refused in the
// invalid-args form, naming the command's first key.
#include "bridge/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "bridge/page.hpp"
#include "notify/delivery.hpp"
#include "tray/strings.hpp"
#include "velmora/config.hpp"

namespace velmora::bridge {
namespace {

// ------------------------------------------------------------- access ---

bool portal_command_host(std::string_view host) {
  constexpr std::string_view kWww = "www.";
  if (host == config::kPortalDomain) return true;
  return host.size() == kWww.size() + config::kPortalDomain.size() && host.starts_with(kWww) &&
         host.substr(kWww.size()) == config::kPortalDomain;
}

// The shell's own local pages. None are loaded by the client on Linux.
bool is_local_shell_page(const url::Url&) { return false; }

bool context_allowed(const std::string& page_address) {
  auto address = app::parse_address(page_address);
  if (!address) return false;
  if (is_local_shell_page(*address)) return true;
  return address->scheme() == "https" && portal_command_host(address->host()) &&
         !address->has_explicit_port();
}

constexpr std::array<std::string_view, 5> kCommands = {"notify", "set_unread", "set_locale",
                                                       "set_busy", "set_theme"};

bool known_command(std::string_view name) {
  for (auto c : kCommands)
    if (c == name) return true;
  return false;
}

// Rejection texts go back to the page as JavaScript strings: they stay valid
// UTF-8 whatever the caller sent.
std::string not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", valid_utf8(command));
}

// ----------------------------------------------------------- arguments ---

// One top-level value of the argument object, as it was written.
struct ArgValue {
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Map, Sequence };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  std::string text;  // String: the value; Float: the number exactly as written
};

struct ParsedArgs {
  bool ok = false;
  std::string problem;  // when !ok: the reader's description
  std::map<std::string, ArgValue, std::less<>> values;
};

// SAX reader that keeps the top-level members of an object and only the
// kind of nested containers. It never builds the nested values, and its
// nesting is tracked by a counter, so deep or large input costs no stack.
class TopLevelReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopLevelReader(ParsedArgs& out) : out_(out) {}

  bool null() override { return scalar(ArgValue{}); }
  bool boolean(bool v) override {
    ArgValue a;
    a.kind = ArgValue::Kind::Boolean;
    a.boolean = v;
    return scalar(std::move(a));
  }
  bool number_integer(number_integer_t v) override {
    ArgValue a;
    a.kind = ArgValue::Kind::Negative;
    a.negative_value = v;
    return scalar(std::move(a));
  }
  bool number_unsigned(number_unsigned_t v) override {
    ArgValue a;
    a.kind = ArgValue::Kind::Unsigned;
    a.unsigned_value = v;
    return scalar(std::move(a));
  }
  bool number_float(number_float_t, const string_t& lexeme) override {
    ArgValue a;
    a.kind = ArgValue::Kind::Float;
    a.text = lexeme;
    return scalar(std::move(a));
  }
  bool string(string_t& v) override {
    ArgValue a;
    a.kind = ArgValue::Kind::String;
    a.text = std::move(v);
    return scalar(std::move(a));
  }
  bool binary(binary_t&) override { return scalar(ArgValue{}); }
  bool start_object(std::size_t) override { return open(ArgValue::Kind::Map); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ArgValue::Kind::Sequence); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    problem_ = reader_message(ex.what());
    return false;
  }

  // After a successful parse: the root's kind (Map for an object).
  std::optional<ArgValue> root;
  std::string problem_;

 private:
  bool scalar(ArgValue value) {
    if (depth_ == 0) {
      root = std::move(value);
    } else if (depth_ == 1) {
      out_.values.insert_or_assign(key_, std::move(value));  // a repeated key: the last wins
    }
    return true;
  }
  bool open(ArgValue::Kind kind) {
    if (depth_ == 0) {
      ArgValue a;
      a.kind = kind;
      root = a;
    } else if (depth_ == 1) {
      ArgValue a;
      a.kind = kind;
      out_.values.insert_or_assign(key_, std::move(a));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 2: ...;
  // last read: '...'" becomes "parse error at line 1, column 2: ...": the
  // echo of the offending input is left out.
  static std::string reader_message(std::string_view what) {
    if (what.starts_with("[")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    auto echo = what.find("; last read:");
    if (echo != std::string_view::npos) what = what.substr(0, echo);
    return valid_utf8(what);
  }

  ParsedArgs& out_;
  std::size_t depth_ = 0;
  std::string key_;
};

std::string describe(const ArgValue& v) {
  switch (v.kind) {
    case ArgValue::Kind::Null:
      return "null";
    case ArgValue::Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case ArgValue::Kind::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_value);
    case ArgValue::Kind::Negative:
      return fmt::format("integer `{}`", v.negative_value);
    case ArgValue::Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case ArgValue::Kind::String:
      return fmt::format(
          "string {}",
          nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case ArgValue::Kind::Map:
      return "map";
    case ArgValue::Kind::Sequence:
      return "sequence";
  }
  return "value";
}

ParsedArgs read_args(const std::string& args_json) {
  ParsedArgs parsed;
  TopLevelReader reader(parsed);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(args_json, &reader);
  } catch (const std::exception& ex) {
    reader.problem_ = valid_utf8(ex.what());
  }
  if (!ok) {
    parsed.problem = reader.problem_.empty() ? "not valid JSON" : reader.problem_;
    return parsed;
  }
  if (!reader.root || reader.root->kind != ArgValue::Kind::Map) {
    parsed.problem = fmt::format("invalid type: {}, expected an object of arguments",
                                 reader.root ? describe(*reader.root) : "nothing");
    return parsed;
  }
  parsed.ok = true;
  return parsed;
}

// Extraction of one argument: the value, or the rejection text.
template <class T>
using Extracted = Result<T>;

class Args {
 public:
  Args(std::string_view command, const ParsedArgs& parsed) : command_(command), parsed_(parsed) {}

  Extracted<std::string> required_string(std::string_view key) const {
    auto v = find(key);
    if (!v) return missing(key);
    if (v->kind != ArgValue::Kind::String) return invalid(key, type_error(*v, "a string"));
    return v->text;
  }

  Extracted<std::optional<std::string>> optional_string(std::string_view key) const {
    auto v = find(key);
    if (!v || v->kind == ArgValue::Kind::Null) return std::optional<std::string>{};
    if (v->kind != ArgValue::Kind::String) return invalid(key, type_error(*v, "a string"));
    return std::optional<std::string>{v->text};
  }

  Extracted<std::uint32_t> required_u32(std::string_view key) const {
    auto v = find(key);
    if (!v) return missing(key);
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    switch (v->kind) {
      case ArgValue::Kind::Unsigned:
        if (v->unsigned_value > kMax) return invalid(key, value_error(*v, "u32"));
        return static_cast<std::uint32_t>(v->unsigned_value);
      case ArgValue::Kind::Negative:
        // "-0" arrives here with the value 0: an integer with a non-negative value.
        if (v->negative_value == 0) return std::uint32_t{0};
        return invalid(key, value_error(*v, "u32"));
      case ArgValue::Kind::Float:
        // The reader hands over integers beyond 64 bits as floating point;
        // written without fraction or exponent they are out of range, not
        // of the wrong type.
        if (v->text.find_first_of(".eE") == std::string::npos) {
          return invalid(key, fmt::format("invalid value: integer `{}`, expected u32", v->text));
        }
        return invalid(key, type_error(*v, "u32"));
      default:
        return invalid(key, type_error(*v, "u32"));
    }
  }

  Extracted<bool> required_bool(std::string_view key) const {
    auto v = find(key);
    if (!v) return missing(key);
    if (v->kind != ArgValue::Kind::Boolean) return invalid(key, type_error(*v, "a boolean"));
    return v->boolean;
  }

 private:
  const ArgValue* find(std::string_view key) const {
    auto it = parsed_.values.find(key);
    return it == parsed_.values.end() ? nullptr : &it->second;
  }
  Error missing(std::string_view key) const {
    return fail(fmt::format("command {} missing required key {}", command_, key));
  }
  Error invalid(std::string_view key, std::string_view problem) const {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, problem));
  }
  static std::string type_error(const ArgValue& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
  }
  static std::string value_error(const ArgValue& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
  }

  std::string_view command_;
  const ParsedArgs& parsed_;
};

// First key of each command, named when the argument text itself is unusable.
std::string_view first_key(std::string_view command) {
  if (command == "notify") return "title";
  if (command == "set_unread") return "count";
  if (command == "set_locale") return "locale";
  if (command == "set_busy") return "busy";
  return "theme";
}

#define VL_TAKE(var, expr)              \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(var##_r.value())

platform::CommandReply run_notify(const Args& a) {
  VL_TAKE(title, a.required_string("title"));
  VL_TAKE(body, a.optional_string("body"));
  VL_TAKE(link, a.optional_string("link"));
  VL_TAKE(kind, a.optional_string("kind"));
  VL_TAKE(id, a.optional_string("id"));
  VL_TAKE(room_id, a.optional_string("roomId"));
  VL_TAKE(thread_root_id, a.optional_string("threadRootId"));
  VL_TAKE(href, a.optional_string("href"));
  notify::notify(NotifyRequest{std::move(title), std::move(body), std::move(link), std::move(kind),
                               std::move(id), std::move(room_id), std::move(thread_root_id),
                               std::move(href)});
  return std::nullopt;
}

platform::CommandReply run_set_unread(const Args& a) {
  VL_TAKE(count, a.required_u32("count"));
  notify::set_unread(count);
  return std::nullopt;
}

platform::CommandReply run_set_locale(const Args& a) {
  VL_TAKE(locale, a.required_string("locale"));
  tray::set_locale(locale);
  return std::nullopt;
}

platform::CommandReply run_set_busy(const Args& a) {
  VL_TAKE(busy, a.required_bool("busy"));
  app::set_busy(busy);
  return std::nullopt;
}

platform::CommandReply run_set_theme(const Args& a) {
  VL_TAKE(theme, a.required_string("theme"));
  app::set_theme(theme);
  return std::nullopt;
}

#undef VL_TAKE

}  // namespace

bool command_allowed(const std::string& window_label, const std::string& page_address) {
  return window_label == "main" && context_allowed(page_address);
}

platform::CommandReply dispatch_command(const std::string& window_label,
                                        const std::string& page_address, const std::string& command,
                                        const std::string& args_json) {
  if (!known_command(command) || !command_allowed(window_label, page_address)) {
    return not_allowed(command);
  }
  auto parsed = read_args(args_json);
  if (!parsed.ok) {
    return fmt::format("invalid args `{}` for command `{}`: {}", first_key(command), command,
                       parsed.problem);
  }
  Args args(command, parsed);
  if (command == "notify") return run_notify(args);
  if (command == "set_unread") return run_set_unread(args);
  if (command == "set_locale") return run_set_locale(args);
  if (command == "set_busy") return run_set_busy(args);
  return run_set_theme(args);
}

}  // namespace velmora::bridge
