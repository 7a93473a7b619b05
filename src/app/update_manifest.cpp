// The release manifest and what it is read with: semantic versions and
// their order, the platform keys, the manifest's fields, RFC 3339 dates, and
// the endpoint's variables.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/update.hpp"

namespace velmora::app {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Accepts only ASCII letters, digits and '-'. Dots never reach it because identifiers splits on
// them first, so '_' or '+' inside an identifier fails.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty view is false, so an empty major, minor or patch part fails as "not a number" instead
// of reading as zero.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Rejects a leading zero ("01") but accepts a lone "0". The overflow test runs before each step:
// if value exceeds (UINT64_MAX - digit) / 10, then value * 10 + digit would pass UINT64_MAX. For
// example, 18446744073709551616 fails on its final 6, while ...615 parses to UINT64_MAX.
Result<std::uint64_t> version_number(std::string_view text, const char* what) {
  if (!all_digits(text)) return fail(fmt::format("the {} version is not a number", what));
  if (text.size() > 1 && text[0] == '0') {
    return fail(fmt::format("the {} version has a leading zero", what));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return fail(fmt::format("the {} version is too large", what));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of a pre-release or build part.
Result<std::vector<std::string>> identifiers(std::string_view text, bool pre) {
  std::vector<std::string> out;
  // Splits on every dot. An empty piece fails, whether it comes from empty text, a leading or
  // trailing dot, or two dots in a row, so both "1.0.0-" and "1.0.0-a..b" are rejected.
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty()) return fail("empty identifier");
    if (!std::all_of(part.begin(), part.end(), is_ident_char)) {
      return fail("identifier with an invalid character");
    }
    // The leading-zero rule applies only to pre-release identifiers. Build metadata such as "001"
    // passes, while a pre-release "01" fails; a lone "0" passes both.
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return fail("numeric identifier with a leading zero");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Both numeric: compare by value. Mixed: the numeric identifier sorts first. Otherwise: ASCII
// order. For example, "2" < "10" by length, "9" < "alpha", and "Beta" < "alpha" because upper case
// comes first in ASCII.
int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros: the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // The lengths are equal here, so comparing the digit strings gives numeric order. This, like
    // the length rule, relies on parse_version refusing leading zeros.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- RFC 3339 ---

struct Cursor {
  // Each reader below moves pos only past characters it accepted, so the error for a bad character
  // names the first one that did not fit.
  std::string_view text;
  std::size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
};

// Reads exactly count digits. With count at most 4 the int cannot overflow. Ranges are checked by
// the caller only after the whole text has matched.
Result<int> digits(Cursor& c, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (c.at_end()) return fail("premature end of input");
    char ch = c.text[c.pos];
    if (!is_digit(ch)) return fail("input contains invalid characters");
    value = value * 10 + (ch - '0');
    ++c.pos;
  }
  return value;
}

// Consumes one character from one_of. For example, "Tt " allows the date-time separator in either
// case or as a space.
Status expect(Cursor& c, std::string_view one_of) {
  if (c.at_end()) return fail("premature end of input");
  if (one_of.find(c.text[c.pos]) == std::string_view::npos) {
    return fail("input contains invalid characters");
  }
  ++c.pos;
  return {};
}

// A year divisible by 100 is a leap year only if it is also divisible by 400. month must already
// be 1..12, because kDays is indexed with month - 1.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Matches `pattern` at `pos`; "%7B"/"%7D" in the pattern also match lower-case hex.
bool matches_at(std::string_view text, std::size_t pos, std::string_view pattern) {
  if (text.size() - pos < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char a = text[pos + i], b = pattern[i];
    if (a == b) continue;
    if ((b == 'B' || b == 'D') && i >= 2 && pattern[i - 2] == '%' && a == b - 'A' + 'a') continue;
    return false;
  }
  return true;
}

// The returned pointer points into object and is valid only while object lives. It is null both
// when the key is absent and when its value is not a string.
const std::string* text_field(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// ------------------------------------------------------------- versions ---

Result<Version> parse_version(std::string_view text) {
  // Strips from the right: the build part after the first '+', then the pre-release after the
  // first '-' of what remains, then the three numbers. Taking '+' first matters because build
  // metadata may contain '-'. For example, "1.2.3-rc.1+exp-7" gives pre {rc, 1} and build "exp-7".
  Version v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return fail("invalid build metadata: " + build.error());
    // The build part is validated, but it is stored as written, not split into identifiers.
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  auto minus = text.find('-');
  if (minus != std::string_view::npos) {
    auto pre = identifiers(text.substr(minus + 1), true);
    if (!pre) return fail("invalid pre-release: " + pre.error());
    v.pre = std::move(*pre);
    text = text.substr(0, minus);
  }
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("a version has three numbers");
  auto major = version_number(text.substr(0, first), "major");
  if (!major) return fail(major.error());
  auto minor = version_number(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = version_number(text.substr(second + 1), "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Build metadata is never compared, so "1.0.0+a" equals "1.0.0+b". Example order: 1.0.0-alpha <
// 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the shorter list comes first, e.g. alpha < alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ------------------------------------------------------------- manifest ---

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<std::string_view> installer_kind) {
  // For ("windows", "x86_64", "nsis") the result is {"windows-x86_64-nsis", "windows-x86_64"}. The
  // more specific key comes first, so parse_manifest prefers an installer-specific entry.
  std::string base = fmt::format("{}-{}", os, arch);
  std::vector<std::string> keys;
  if (installer_kind) keys.push_back(fmt::format("{}-{}", base, *installer_kind));
  keys.push_back(base);
  return keys;
}

namespace {
// Set on the main thread before the update thread starts; read only after.
std::optional<std::string> own_installer_kind;
}  // namespace

void set_installer_kind(std::optional<std::string> kind) { own_installer_kind = std::move(kind); }

// The architecture is chosen at compile time: aarch64 builds say "aarch64" and every other target
// says "x86_64". On Windows, before set_installer_kind has stored a kind, only "windows-<arch>" is
// returned.
std::vector<std::string> own_platform_keys() {
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
#if defined(_WIN32)
  // The Windows backend knows which installer put the client in place.
  return platform_keys("windows", arch, own_installer_kind);
#else
  return platform_keys("linux", arch, "deb");
#endif
}

// Matches the fixed layout first (date, separator, time, optional fraction, zone) and checks
// ranges only once the whole text has matched. A syntax error is therefore reported before any
// range error.
Status check_rfc3339(std::string_view text) {
  Cursor c{text};
  auto year = digits(c, 4);
  if (!year) return fail(year.error());
  if (auto s = expect(c, "-"); !s) return s;
  auto month = digits(c, 2);
  if (!month) return fail(month.error());
  if (auto s = expect(c, "-"); !s) return s;
  auto day = digits(c, 2);
  if (!day) return fail(day.error());
  if (auto s = expect(c, "Tt "); !s) return s;
  auto hour = digits(c, 2);
  if (!hour) return fail(hour.error());
  if (auto s = expect(c, ":"); !s) return s;
  auto minute = digits(c, 2);
  if (!minute) return fail(minute.error());
  if (auto s = expect(c, ":"); !s) return s;
  auto second = digits(c, 2);
  if (!second) return fail(second.error());
  // The fraction needs at least one digit after the '.' but may have any number of them.
  if (!c.at_end() && c.text[c.pos] == '.') {
    ++c.pos;
    std::size_t start = c.pos;
    while (!c.at_end() && is_digit(c.text[c.pos])) ++c.pos;
    if (c.pos == start) {
      return c.at_end() ? Status(fail("premature end of input"))
                        : Status(fail("input contains invalid characters"));
    }
  }
  // A zone is required: either 'Z'/'z' or a signed hh:mm offset.
  if (c.at_end()) return fail("premature end of input");
  char zone = c.text[c.pos++];
  int offset_hour = 0, offset_minute = 0;
  if (zone == '+' || zone == '-') {
    auto h = digits(c, 2);
    if (!h) return fail(h.error());
    if (auto s = expect(c, ":"); !s) return s;
    auto m = digits(c, 2);
    if (!m) return fail(m.error());
    offset_hour = *h;
    offset_minute = *m;
  } else if (zone != 'Z' && zone != 'z') {
    return fail("input contains invalid characters");
  }
  if (!c.at_end()) return fail("trailing input");
  // The month test comes before days_in_month in this chain, so days_in_month never gets a month
  // outside 1..12. Second 60 is allowed for a leap second, and February 29 passes only in a leap
  // year.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60 || offset_hour > 23 || offset_minute > 59) {
    return fail("input is out of range");
  }
  return {};
}

Result<ReleaseManifest> parse_manifest(std::string_view json,
                                       const std::vector<std::string>& keys) {
  // Parses without exceptions; invalid JSON comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return fail("the updater response is not valid JSON");
  if (!doc.is_object()) return fail("the updater response is not a JSON object");

  ReleaseManifest manifest;
  const std::string* version = text_field(doc, "version");
  if (!version) return fail("the `version` field was not set on the updater response");
  auto parsed = parse_version(*version);
  if (!parsed) return fail(fmt::format("invalid value for `version`: {}", parsed.error()));
  manifest.version = *version;
  manifest.parsed = std::move(*parsed);

  // A null value counts as absent for notes and pub_date, so neither one is required.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid value for `notes`: not a text");
    manifest.notes = it->get<std::string>();
  }
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid value for `pub_date`: not a text");
    auto date = it->get<std::string>();
    // The date is validated, but pub_date keeps the text as written.
    if (auto checked = check_rfc3339(date); !checked) {
      return fail(fmt::format("invalid value for `pub_date`: {}", checked.error()));
    }
    manifest.pub_date = std::move(date);
  }

  // When "platforms" is present and not null, only its entries can supply url and signature; the
  // top-level url and signature are then never read. Keys are tried in order, and an entry that
  // lacks either field is skipped in favour of the next key.
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid value for `platforms`: not an object");
    for (const auto& key : keys) {
      auto entry = it->find(key);
      if (entry == it->end() || !entry->is_object()) continue;
      const std::string* url = text_field(*entry, "url");
      const std::string* signature = text_field(*entry, "signature");
      if (url && signature) {
        manifest.url = *url;
        manifest.signature = *signature;
        return manifest;
      }
    }
    std::string names;
    // For keys {a, b} the message lists "`a`, `b`". With no keys, nothing is tried and the list is
    // empty.
    for (const auto& key : keys) names += (names.empty() ? "`" : ", `") + key + "`";
    return fail(fmt::format("none of the platforms {} was found on the updater response", names));
  }
  // Without platforms, both top-level fields are required.
  const std::string* url = text_field(doc, "url");
  if (!url) return fail("the `url` field was not set on the updater response");
  const std::string* signature = text_field(doc, "signature");
  if (!signature) return fail("the `signature` field was not set on the updater response");
  manifest.url = *url;
  manifest.signature = *signature;
  return manifest;
}

// Scans left to right. At each position it tries every name in both the brace form and the
// percent-encoded form, and copies one character when none matches. Inserted values are not
// scanned again, and unknown names such as {{os}} pass through unchanged. For example,
// "/{{target}}/%7b%7barch%7D%7D" with target linux and arch x86_64 gives "/linux/x86_64".
std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type}};
  std::string out;
  std::size_t pos = 0;
  while (pos < endpoint.size()) {
    bool replaced = false;
    for (const auto& [name, value] : names) {
      for (auto [open, close] :
           {std::pair<std::string_view, std::string_view>{"{{", "}}"}, {"%7B%7B", "%7D%7D"}}) {
        std::string pattern = fmt::format("{}{}{}", open, name, close);
        if (matches_at(endpoint, pos, pattern)) {
          out += *value;
          pos += pattern.size();
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) out += endpoint[pos++];
  }
  return out;
}

}  // namespace velmora::app
