// The basic URL parser as one state machine, and the URL serializer.
//
// The parser walks the input byte by byte. After the input has been made
// valid UTF-8, every decision of the state machine is about an ASCII
// character, and every non-ASCII code point is either percent-encoded (which
// is the same as encoding its UTF-8 bytes one by one) or handed to the host
// parser whole; so bytes stand in for code points throughout.
#include "platform/url/url.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include "platform/url/encoding.hpp"
#include "platform/url/host.hpp"

namespace velmora::url {

namespace {
using detail::EncodeSet;

constexpr int kEof = -1;

// Special schemes and their default ports (-1: none).
struct SpecialScheme {
  std::string_view name;
  int default_port;
};
constexpr SpecialScheme kSpecialSchemes[] = {{"ftp", 21},    {"file", -1}, {"http", 80},
                                             {"https", 443}, {"ws", 80},   {"wss", 443}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(a[i]) != detail::ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// First segment of a serialised (non-opaque) path, e.g. "C:" of "/C:/x".
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// One run of the basic URL parser. The URL record is kept as separate
// strings while parsing; a path is kept serialised ("/a/b", one '/' per
// segment), which makes "shorten" a truncation at the last '/'.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i])
                                                              : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return i < static_cast<std::ptrdiff_t>(in_.size()) ? in_.substr(static_cast<std::size_t>(i))
                                                       : std::string_view{};
  }

  void set_scheme(std::string_view scheme) {
    scheme_ = scheme;
    const SpecialScheme* s = find_special(scheme_);
    special_ = s != nullptr;
    default_port_ = s ? s->default_port : -1;
    file_ = scheme_ == "file";
  }
  void copy_host_from_base() {
    host_.reset();
    if (base_->has_host()) host_.emplace(base_->host());
  }
  void copy_authority_from_base() {
    username_ = base_->username();
    password_ = base_->password();
    copy_host_from_base();
    port_ = base_->port();
  }
  void copy_query_from_base() {
    query_.reset();
    if (auto q = base_->query()) query_.emplace(*q);
  }
  void shorten_path() {
    if (file_ && path_.size() == 3 && is_normalized_windows_drive_letter(first_segment(path_))) {
      return;
    }
    const auto slash = path_.rfind('/');
    if (slash != std::string::npos) path_.resize(slash);
  }
  static bool ends_authority(int c, bool special) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
  }
  // Index of the first character at or after `from` for which `stop` holds,
  // or the input size.
  template <class Stop>
  std::size_t find_from(std::size_t from, Stop stop) const {
    while (from < in_.size() && !stop(static_cast<unsigned char>(in_[from]))) ++from;
    return from;
  }

  Url serialize() const;

  std::string_view in_;
  const Url* base_;
  State state_ = State::kSchemeStart;
  std::string buffer_;

  // The URL record.
  std::string scheme_;
  bool special_ = false;
  bool file_ = false;
  int default_port_ = -1;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

std::optional<Url> Parser::run() {
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  // Port digits are accumulated here rather than in the buffer.
  std::uint32_t port_value = 0;
  bool port_digits = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state_) {
      case State::kSchemeStart:
        if (c != kEof && detail::is_ascii_alpha(static_cast<unsigned char>(c))) {
          buffer_.push_back(static_cast<char>(detail::ascii_lower(static_cast<unsigned char>(c))));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme: {
        // The rest of the scheme in one go.
        const auto end = find_from(static_cast<std::size_t>(p), [](unsigned char b) {
          return !(detail::is_ascii_alphanumeric(b) || b == '+' || b == '-' || b == '.');
        });
        for (auto i = static_cast<std::size_t>(p); i < end; ++i) {
          buffer_.push_back(static_cast<char>(detail::ascii_lower(in_[i])));
        }
        p = static_cast<std::ptrdiff_t>(end);
        if (at(p) == ':') {
          set_scheme(buffer_);
          buffer_.clear();
          if (file_) {
            state_ = State::kFile;
          } else if (special_ && base_ != nullptr && base_->scheme() == scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state_ = State::kPathOrAuthority;
            ++p;
          } else {
            opaque_path_ = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer_.clear();
          state_ = State::kNoScheme;
          p = -1;
        }
        break;
      }

      case State::kNoScheme:
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return std::nullopt;
        if (base_->has_opaque_path()) {
          set_scheme(base_->scheme());
          path_ = base_->path();
          opaque_path_ = true;
          copy_query_from_base();
          fragment_.emplace();
          state_ = State::kFragment;
        } else if (base_->scheme() != "file") {
          state_ = State::kRelative;
          --p;
        } else {
          state_ = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state_ = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme());
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          path_ = base_->path();
          copy_query_from_base();
          if (c == '?') {
            query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            fragment_.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            query_.reset();
            shorten_path();
            state_ = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_authority_from_base();
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority: {
        // The authority runs to the first '/', '?' or '#' ('\\' too when
        // special). What precedes its last '@' is the userinfo: the first ':'
        // starts the password, and any other '@' stays, percent-encoded.
        const auto begin = static_cast<std::size_t>(p);
        const auto end =
            find_from(begin, [this](unsigned char b) { return ends_authority(b, special_); });
        const std::string_view authority = in_.substr(begin, end - begin);
        const auto at_sign = authority.rfind('@');
        std::size_t host_begin = begin;
        if (at_sign != std::string_view::npos) {
          const std::string_view userinfo = authority.substr(0, at_sign);
          const auto colon = userinfo.find(':');
          detail::append_encoded(username_, userinfo.substr(0, colon), EncodeSet::kUserinfo);
          if (colon != std::string_view::npos) {
            detail::append_encoded(password_, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
          }
          // Credentials without a host.
          if (at_sign + 1 == authority.size()) return std::nullopt;
          host_begin += at_sign + 1;
        }
        p = static_cast<std::ptrdiff_t>(host_begin) - 1;
        state_ = State::kHost;
        break;
      }

      case State::kHost: {
        // The host ends at a ':' outside brackets or where the authority ends.
        const auto begin = static_cast<std::size_t>(p);
        bool inside_brackets = false;
        const auto end = find_from(begin, [&](unsigned char b) {
          if ((b == ':' && !inside_brackets) || ends_authority(b, special_)) return true;
          if (b == '[') inside_brackets = true;
          if (b == ']') inside_brackets = false;
          return false;
        });
        const std::string_view text = in_.substr(begin, end - begin);
        p = static_cast<std::ptrdiff_t>(end);
        if (at(p) == ':') {
          if (text.empty()) return std::nullopt;
          state_ = State::kPort;
        } else {
          if (special_ && text.empty()) return std::nullopt;
          state_ = State::kPathStart;
          --p;
        }
        host_ = detail::parse_host(text, !special_);
        if (!host_) return std::nullopt;
        break;
      }

      case State::kPort:
        if (c != kEof && detail::is_ascii_digit(static_cast<unsigned char>(c))) {
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          if (port_value > 65535) return std::nullopt;
          port_digits = true;
        } else if (ends_authority(c, special_)) {
          if (port_digits) {
            if (static_cast<int>(port_value) == default_port_) {
              port_.reset();
            } else {
              port_ = static_cast<std::uint16_t>(port_value);
            }
          }
          state_ = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        set_scheme("file");
        host_.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme() == "file") {
          copy_host_from_base();
          path_ = base_->path();
          copy_query_from_base();
          if (c == '?') {
            query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            fragment_.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            query_.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              path_.clear();
            }
            state_ = State::kPath;
            --p;
          }
        } else {
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme() == "file") {
            copy_host_from_base();
            const std::string_view drive = first_segment(base_->path());
            if (!starts_with_windows_drive_letter(remaining_from(p)) &&
                is_normalized_windows_drive_letter(drive)) {
              path_ += '/';
              path_ += drive;
            }
          }
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kFileHost: {
        const auto begin = static_cast<std::size_t>(p);
        const auto end = find_from(
            begin, [](unsigned char b) { return b == '/' || b == '\\' || b == '?' || b == '#'; });
        const std::string_view text = in_.substr(begin, end - begin);
        p = static_cast<std::ptrdiff_t>(end) - 1;
        if (is_windows_drive_letter(text)) {
          // "file://C:/": the drive letter is the first path segment, and
          // the buffer carries it into the path state.
          buffer_ = text;
          state_ = State::kPath;
        } else if (text.empty()) {
          host_.emplace();
          state_ = State::kPathStart;
        } else {
          host_ = detail::parse_host(text, !special_);
          if (!host_) return std::nullopt;
          if (*host_ == "localhost") host_->clear();
          state_ = State::kPathStart;
        }
        break;
      }

      case State::kPathStart:
        if (special_) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) path_ += '/';
          } else if (is_single_dot(buffer_)) {
            if (!slash) path_ += '/';
          } else {
            if (file_ && path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            path_ += '/';
            path_ += buffer_;
          }
          buffer_.clear();
          if (c == '?') {
            query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            fragment_.emplace();
            state_ = State::kFragment;
          }
        } else {
          const auto end = find_from(static_cast<std::size_t>(p), [this](unsigned char b) {
            return b == '/' || b == '?' || b == '#' || (special_ && b == '\\');
          });
          detail::append_encoded(buffer_, in_.substr(static_cast<std::size_t>(p), end - p),
                                 EncodeSet::kPath);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          fragment_.emplace();
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost to
          // trimming when the URL is parsed again; it is encoded instead.
          const int next = at(p + 1);
          path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          const auto end = find_from(static_cast<std::size_t>(p), [](unsigned char b) {
            return b == '?' || b == '#' || b == ' ';
          });
          detail::append_encoded(path_, in_.substr(static_cast<std::size_t>(p), end - p),
                                 EncodeSet::kC0Control);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kQuery:
        if (c == '#') {
          fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          const auto end =
              find_from(static_cast<std::size_t>(p), [](unsigned char b) { return b == '#'; });
          detail::append_encoded(*query_, in_.substr(static_cast<std::size_t>(p), end - p),
                                 special_ ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          detail::append_encoded(*fragment_, in_.substr(static_cast<std::size_t>(p)),
                                 EncodeSet::kFragment);
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  return serialize();
}

Url Parser::serialize() const {
  Url u;
  std::string& h = u.href_;
  h.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->size() : 0) +
            path_.size() + (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) +
            16);
  auto mark = [&h] { return static_cast<std::uint32_t>(h.size()); };

  h += scheme_;
  u.scheme_end_ = mark();
  h += ':';
  if (host_) {
    h += "//";
    u.username_begin_ = mark();
    h += username_;
    u.username_end_ = u.password_begin_ = u.password_end_ = mark();
    if (!password_.empty()) {
      h += ':';
      u.password_begin_ = mark();
      h += password_;
      u.password_end_ = mark();
    }
    if (!username_.empty() || !password_.empty()) h += '@';
    u.host_begin_ = mark();
    h += *host_;
    u.host_end_ = mark();
    if (port_) {
      h += ':';
      h += std::to_string(*port_);
    }
  } else {
    u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = u.host_begin_ =
        u.host_end_ = mark();
    // Without a host, a path starting with an empty segment would read as an
    // authority: "/." keeps it a path.
    if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') h += "/.";
  }
  u.path_begin_ = mark();
  h += path_;
  u.path_end_ = u.query_begin_ = u.query_end_ = mark();
  if (query_) {
    h += '?';
    u.query_begin_ = mark();
    h += *query_;
    u.query_end_ = mark();
  }
  u.fragment_begin_ = mark();
  if (fragment_) {
    h += '#';
    u.fragment_begin_ = mark();
    h += *fragment_;
  }
  u.has_host_ = host_.has_value();
  u.has_query_ = query_.has_value();
  u.has_fragment_ = fragment_.has_value();
  u.opaque_path_ = opaque_path_;
  u.port_ = port_;
  return u;
}

// ------------------------------------------------------------------- Url ---

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Offsets are 32-bit and percent-encoding triples a byte at most.
  constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max() / 3 - 64;
  if (input.size() > kMaxInput) return std::nullopt;

  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  // Most input is plain ASCII without tabs or newlines: parsed in place.
  bool plain = true;
  for (const char c : input) {
    const auto b = static_cast<unsigned char>(c);
    plain &= b < 0x80 && b != '\t' && b != '\n' && b != '\r';
  }
  std::string cleaned;
  if (!plain) {
    const bool valid = detail::valid_utf8_prefix(input) == input.size();
    cleaned = valid ? std::string(input) : detail::utf8_sanitize(input);
    std::erase_if(cleaned, is_tab_or_newline);
    input = cleaned;
  }
  return Parser(input, base).run();
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::string_view Url::host() const {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(href_).substr(query_begin_, query_end_ - query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_);
}

std::string_view Url::path_query_fragment() const {
  return std::string_view(href_).substr(path_begin_);
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // The origin of the URL the blob was created under, when that is http(s).
    const auto inner = parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s == "file" || find_special(s) == nullptr) return "null";
  std::string out(s);
  out += "://";
  out += host();
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

Url Url::without_fragment() const {
  Url u = *this;
  if (has_fragment_) {
    u.href_.resize(fragment_begin_ - 1);
    u.fragment_begin_ = static_cast<std::uint32_t>(u.href_.size());
    u.has_fragment_ = false;
  }
  return u;
}

}  // namespace velmora::url
