// Differential test: generated addresses parsed by our URL parser and by
// Node's built-in URL class (tests/url/node_url.js) must agree on the href,
// or both fail.
//
// Node 20 bundles ada 2.9.2, which predates three later revisions of the URL
// Standard that our parser follows (and tests/data/url/ pins):
//   - '^' is percent-encoded in paths;
//   - in an opaque path, a space right before '?' or '#' is encoded;
//   - an all-ASCII domain that ToASCII refuses (an "xn--" label that is not
//     valid Punycode) is kept, lowercased, instead of failing.
// Node's IDNA tables are also older than UTS #46 revision 31 (e.g. U+1E9E).
// The generator does not produce those shapes: no '^', no space before '?'
// or '#', "xn--" only in valid labels, no code point whose IDNA mapping
// changed. The conformance data covers all of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url/url.hpp"

namespace velmora::url {
namespace {

using nlohmann::json;

// splitmix64: small, and the same sequence on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Pieces of addresses around the parser's tricky areas.
const char* const kSchemes[] = {
    "http:",    "https:",  "HTTPS:",      "ws:",   "wss:",   "ftp:", "file:",  "FILE:", "sc:",
    "web+app:", "mailto:", "javascript:", "blob:", "a1+.-:", "1a:",  "h\ttp:", "",      "",
};
const char* const kSlashes[] = {"", "/", "//", "///", "\\", "\\\\", "/\\", "\\/", "//", "//"};
const char* const kUserinfo[] = {
    "",     "",   "",       "user@",  "user:pass@", ":@", "@", "a@b@", "u s:p%41ss@",
    "ü:ß@", "@@", ":pass@", "user:@", "a:b:c@",     "%@",
};
const char* const kHosts[] = {
    "velmora.com",
    "VELMORA.com",
    "www.velcargo.az",
    "velmora.com.",
    "127.0.0.1",
    "0x7f.1",
    "0177.0.0.1",
    "0x7F000001",
    "4294967295",
    "4294967296",
    "1.2.3.4.",
    "1.2.3.4.5",
    "1.2.3",
    "1.256",
    "0x",
    "09",
    "a.09",
    "a.0x1",
    "0x1.g",
    "[::1]",
    "[1:2::3]",
    "[::ffff:1.2.3.4]",
    "[1:0:0:2:0:0:0:3]",
    "[1::2::3]",
    "[1:2:3:4:5:6:7:8:9]",
    "[::1.2.3]",
    "[v1.x]",
    "[::1",
    "xn--bcher-kva.de",
    "XN--BCHER-KVA.de",
    "bücher.de",
    "BÜCHER.de",
    "faß.de",
    "ВЕЛМОРА.рф",
    "ｆｕｌｌ．ｗｉｄｔｈ",
    "日本。jp",
    "ελλάς.gr",
    "café.fr",
    "a\xc2\xad"
    "b.com",  // soft hyphen: ignored
    "a..b",
    "%41.com",
    "%zz",
    "a%2500",
    "%C3%BC.de",
    "a b",
    "a<b",
    "a|b",
    "",
    "localhost",
    "LOCALHOST",
    "x_y.z",
    "-x-.com",
    "h:8080",
    "C:",
    "c|",
};
const char* const kPorts[] = {"",       "",       "",   ":",      ":80", ":443", ":8080",
                              ":65535", ":65536", ":0", ":00080", ":a",  ":-1",  ":21"};
const char* const kSegments[] = {
    "",    ".",   "..",  "%2e",   "%2E%2e", ".%2E", "a",   "b c", "ü", "%",
    "%41", "%zz", "C:",  "c|",    "{}",     "`",    "\"",  "<>",  "'", "x;y=z",
    "@",   "::",  "a.b", "tasks", "42",     "é%",   "[x]", "|",   "~", "\x7f",
};
const char* const kQueries[] = {"",     "",   "?",  "?a=b", "?a b",     "?'\"<>`", "?%",
                                "?%zz", "?ü", "?#", "??",   "?a=1&b=2", "?\x01"};
const char* const kFragments[] = {"",   "",   "#",  "#x",   "#a b", "#`\"<>",
                                  "#ü", "##", "#?", "#%zz", "#\x01"};
const char* const kEdges[] = {"", "", "", " ", "\t", "\n", "\x01", " \t\n", "\x1f "};
const char* const kBases[] = {
    nullptr,
    nullptr,
    "https://velmora.com/chat/room?x=1#y",
    "https://velmora.com",
    "file:///C:/Users/a/b.txt",
    "file://host/share/x",
    "sc://h/a/b",
    "sc:opaque",
    "sc:/a/b",
    "http://a:b@h:8080/p/q?r",
    "about:blank",
};
// Characters for the unstructured inputs.
const char* const kChaos[] = {
    "h", "t", "p", "s", ":",  "/",  "\\", ".", "@",   "[",       "]", "%",
    "2", "e", "0", "x", "1",  ":",  "?",  "#", "ü",   "a",       "f", "i",
    "l", "/", "/", " ", "\t", "\n", "C",  "|", "%2e", "xn--zca", "ß", "日",
};

std::string generate_structured(Random& r) {
  std::string s = r.pick(kEdges);
  s += r.pick(kSchemes);
  s += r.pick(kSlashes);
  const bool authority = r.chance(70);
  if (authority) {
    s += r.pick(kUserinfo);
    s += r.pick(kHosts);
    s += r.pick(kPorts);
  }
  const std::size_t segments = r.below(5);
  for (std::size_t i = 0; i < segments; ++i) {
    if (i > 0 || authority) s += r.chance(85) ? "/" : "\\";
    s += r.pick(kSegments);
  }
  s += r.pick(kQueries);
  s += r.pick(kFragments);
  s += r.pick(kEdges);
  if (r.chance(10)) {
    // A tab or newline somewhere, never inside a UTF-8 sequence.
    std::size_t at = r.below(s.size() + 1);
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) ++at;
    s.insert(at, r.chance(50) ? "\t" : "\n");
  }
  return s;
}

std::string generate_chaos(Random& r) {
  std::string s;
  const std::size_t length = 1 + r.below(24);
  for (std::size_t i = 0; i < length; ++i) s += r.pick(kChaos);
  return s;
}

// The input as the parser reads it: without leading and trailing C0
// controls or spaces, without tabs and newlines.
std::string cleaned(const std::string& input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

// The input's scheme, lowercased; empty when it has none.
std::string scheme_of(const std::string& s) {
  std::size_t i = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i == s.size() || s[i] != ':') return {};
  std::string scheme = s.substr(0, i);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool is_special(const std::string& scheme) {
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme == s) return true;
  }
  return false;
}

// Shapes on which Node 20 does not follow the current Standard: the three
// revisions listed at the top, and two bugs of its ada version:
//   - a relative reference that contains '#' but does not start with it is
//     resolved against a base with an opaque path (it must fail);
//   - a non-special URL whose path ends in a ".." segment once the path is
//     already empty loses its last empty segment ("sc://h/.." gives
//     "sc://h" instead of "sc://h/");
//   - in a file URL, ".." never removes a first segment that merely starts
//     like a drive letter ("file:///a:b/.." gives "file:///a:b/", not
//     "file:///").
bool node_deviates(const std::string& input, const std::optional<std::string>& base) {
  if (input.find('^') != std::string::npos) return true;
  const std::string s = cleaned(input);
  if (s.find(" ?") != std::string::npos || s.find(" #") != std::string::npos) return true;

  std::string scheme = scheme_of(s);
  const bool relative = scheme.empty();
  if (relative && base) scheme = scheme_of(*base);
  const bool opaque_base = base && (*base == "sc:opaque" || *base == "about:blank");
  if (relative && opaque_base && !s.starts_with("#") && s.find('#') != std::string::npos) {
    return true;
  }
  // Segments of everything between the scheme and the query, split at
  // both kinds of slash.
  const std::string rest = relative ? s : s.substr(scheme.size() + 1);
  std::vector<std::string> segments(1);
  for (char c : rest.substr(0, rest.find_first_of("?#"))) {
    if (c == '/' || c == '\\') {
      segments.emplace_back();
    } else {
      segments.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  auto dot_dot = [](const std::string& x) {
    return x == ".." || x == ".%2e" || x == "%2e." || x == "%2e%2e";
  };
  if (!is_special(scheme) && dot_dot(segments.back())) return true;
  if (scheme == "file") {
    bool drive_like = false, has_dot_dot = false;
    for (const auto& x : segments) {
      drive_like = drive_like ||
                   (x.size() > 2 && std::isalpha(static_cast<unsigned char>(x[0])) && x[1] == ':');
      has_dot_dot = has_dot_dot || dot_dot(x);
    }
    if (drive_like && has_dot_dot) return true;
  }
  // Labels starting with "xn--" must be valid Punycode (see the top).
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = lower.find("xn--"); at != std::string::npos;
       at = lower.find("xn--", at + 1)) {
    const std::string label = lower.substr(at, lower.find_first_of(".:/\\?#@[]", at) - at);
    if (label != "xn--zca" && label != "xn--bcher-kva") return true;
  }
  return false;
}

struct Case {
  std::string input;
  std::optional<std::string> base;
};

// The seed and count are fixed so that a failure reproduces; the
// VELMORA_URL_DIFF_SEED and VELMORA_URL_DIFF_COUNT environment variables
// explore further.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

std::vector<Case> generate_cases(std::size_t count, std::size_t& skipped) {
  Random r(env_or("VELMORA_URL_DIFF_SEED", 20240607));
  std::vector<Case> cases;
  while (cases.size() < count) {
    Case c;
    c.input = r.chance(80) ? generate_structured(r) : generate_chaos(r);
    if (const char* base = r.pick(kBases)) c.base = base;
    if (node_deviates(c.input, c.base)) {
      ++skipped;
      continue;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool node_available() {
  const std::string command = shell_quote(VELMORA_NODE_EXECUTABLE) + " --version > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs the node script over the cases; one result per case, or empty on error.
std::vector<json> run_node(const std::vector<Case>& cases) {
  char path[] = "/tmp/velmora-url-diff-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream out(path);
    for (const auto& c : cases) {
      out << json{{"input", c.input}, {"base", c.base ? json(*c.base) : json(nullptr)}}.dump()
          << '\n';
    }
  }
  const std::string command = shell_quote(VELMORA_NODE_EXECUTABLE) + " " +
                              shell_quote(VELMORA_URL_NODE_SCRIPT) + " < " + shell_quote(path);
  std::vector<json> results;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) results.push_back(json::parse(line));
    }
  }
  std::remove(path);
  return results;
}

TEST(UrlDifferential, AgreesWithNode) {
  if (!node_available()) GTEST_SKIP() << "node is not installed";
  std::size_t skipped = 0;
  const std::vector<Case> cases = generate_cases(env_or("VELMORA_URL_DIFF_COUNT", 6000), skipped);
  const std::vector<json> node = run_node(cases);
  ASSERT_EQ(node.size(), cases.size()) << "the node script did not answer every case";

  int mismatches = 0, failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::optional<Url> base;
    if (c.base) base = Url::parse(*c.base);
    ASSERT_TRUE(!c.base || base) << *c.base;
    const auto ours = Url::parse(c.input, base ? &*base : nullptr);
    const std::optional<std::string> theirs =
        node[i].contains("href") ? std::optional(node[i]["href"].get<std::string>()) : std::nullopt;
    if (!ours) ++failures;
    const std::optional<std::string> our_href = ours ? std::optional(ours->href()) : std::nullopt;
    if (our_href != theirs) {
      ++mismatches;
      ADD_FAILURE() << "input " << json(c.input).dump() << " base "
                    << (c.base ? json(*c.base).dump() : "none")
                    << "\n  ours: " << (our_href ? json(*our_href).dump() : "failure")
                    << "\n  node: " << (theirs ? json(*theirs).dump() : "failure");
    }
  }
  std::cout << "[ differential ] " << cases.size() << " inputs (" << skipped
            << " generated ones left out as shapes where Node deviates), " << failures
            << " parse failures, " << mismatches << " mismatches\n";
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace velmora::url
