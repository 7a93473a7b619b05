// The URL parser against the web-platform-tests data in tests/data/url/.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/url/url.hpp"

namespace velmora::url {
namespace {

using nlohmann::json;

// The data files are JavaScript strings and may hold lone surrogates; a URL
// sees them as U+FFFD, so the escapes are rewritten to that before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  auto unit_at = [&text](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const long unit = unit_at(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const long next = unit_at(i + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out.append(text, i, 12);
        i += 11;
        continue;
      }
    }
    if (unit >= 0xd800 && unit <= 0xdfff) {
      out += "\\uFFFD";
      i += 5;
      continue;
    }
    // Any other escape is copied whole, so "\\\\u..." is not misread.
    out.append(text, i, 2);
    ++i;
  }
  return out;
}

json load(const std::string& name) {
  std::ifstream in(std::string(VELMORA_TEST_DATA_DIR) + "/url/" + name);
  if (!in) return json();
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

// The attributes the data files describe, read through our accessors the way
// the browser's URL object derives them.
std::string port_text(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string search(const Url& u) {
  const auto q = u.query();
  return q && !q->empty() ? "?" + std::string(*q) : "";
}
std::string hash(const Url& u) {
  const auto f = u.fragment();
  return f && !f->empty() ? "#" + std::string(*f) : "";
}
std::string host_and_port(const Url& u) {
  return std::string(u.host()) + (u.port() ? ":" + port_text(u) : "");
}

std::string describe(const json& c) {
  std::string s = "input " + json(c["input"]).dump();
  if (c.contains("base") && !c["base"].is_null()) s += " base " + c["base"].dump();
  return s;
}

TEST(UrlConformance, UrlTestData) {
  const json data = load("urltestdata.json");
  ASSERT_TRUE(data.is_array()) << "urltestdata.json missing";
  int cases = 0, passed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;  // comments
    ++cases;
    const std::string input = c["input"];
    std::optional<Url> base;
    if (c.contains("base") && !c["base"].is_null()) {
      base = Url::parse(c["base"].get<std::string>());
    }
    // A base that does not parse makes the whole parse fail.
    const bool base_failed = c.contains("base") && !c["base"].is_null() && !base;
    const auto url = base_failed ? std::nullopt : Url::parse(input, base ? &*base : nullptr);

    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << describe(c) << " parsed as " << url->href();
      if (!url) ++passed;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << describe(c) << " failed to parse, expected " << c["href"];
      continue;
    }
    const std::string got[] = {
        url->href(),
        std::string(url->scheme()) + ":",
        std::string(url->username()),
        std::string(url->password()),
        host_and_port(*url),
        std::string(url->host()),
        port_text(*url),
        std::string(url->path()),
        search(*url),
        hash(*url),
    };
    const char* names[] = {"href",     "protocol", "username", "password", "host",
                           "hostname", "port",     "pathname", "search",   "hash"};
    bool all = true;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      EXPECT_EQ(got[i], c[names[i]].get<std::string>()) << names[i] << " of " << describe(c);
      all = all && got[i] == c[names[i]].get<std::string>();
    }
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c["origin"].get<std::string>()) << "origin of " << describe(c);
      all = all && url->origin() == c["origin"].get<std::string>();
    }
    if (all) ++passed;
  }
  EXPECT_GT(cases, 800);
  std::cout << "[ urltestdata ] " << passed << " / " << cases << " cases pass\n";
}

// The serialisation is a fixed point: parsing it again gives the same URL.
TEST(UrlConformance, HrefParsesToItself) {
  const json data = load("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  for (const auto& c : data) {
    if (!c.is_object() || c.value("failure", false)) continue;
    const auto url = Url::parse(c["href"].get<std::string>());
    ASSERT_TRUE(url.has_value()) << c["href"];
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
  }
}

// Host cases run through the parser as "https://<input>/x", as the
// browser tests do.
void check_host_cases(const json& data, const char* file) {
  int cases = 0, passed = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    ++cases;
    const auto url = Url::parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value())
          << file << ": " << json(input).dump() << " gave " << url->href();
      if (!url) ++passed;
      continue;
    }
    const std::string output = c["output"];
    if (!url) {
      ADD_FAILURE() << file << ": " << json(input).dump() << " failed, expected " << output;
      continue;
    }
    EXPECT_EQ(url->host(), output) << file << ": " << json(input).dump();
    EXPECT_EQ(url->path(), "/x") << file << ": " << json(input).dump();
    EXPECT_EQ(url->href(), "https://" + output + "/x") << file << ": " << json(input).dump();
    if (url->host() == output) ++passed;
  }
  std::cout << "[ " << file << " ] " << passed << " / " << cases << " cases pass\n";
}

TEST(UrlConformance, ToAsciiData) {
  const json data = load("toascii.json");
  ASSERT_TRUE(data.is_array()) << "toascii.json missing";
  check_host_cases(data, "toascii.json");
}

// Whether every code point of the UTF-8 text is assigned in the Unicode
// version of the system's ICU.
bool known_to_platform_unicode(const std::string& text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isdefined(c)) return false;
  }
  return true;
}

// IdnaTestV2.json is the UTS #46 conformance file converted for URL use: its
// generator already dropped the cases that depend on UseSTD3ASCIIRules, on
// the bidi rule and on IPv4-like labels, so the rest apply with the URL
// flags. Skipped here: the empty domain, which cannot be written as a URL
// host, and valid domains with code points newer than the system's Unicode
// data: the file follows the newest Unicode version, and IDNA refuses code
// points it does not know. (Cases expected to fail are all kept.)
TEST(UrlConformance, IdnaTestV2) {
  const json data = load("IdnaTestV2.json");
  ASSERT_TRUE(data.is_array()) << "IdnaTestV2.json missing";
  json applicable = json::array();
  int newer_unicode = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    if (input.empty()) continue;
    if (!c["output"].is_null() && !known_to_platform_unicode(input)) {
      ++newer_unicode;
      continue;
    }
    applicable.push_back(c);
  }
  EXPECT_GT(applicable.size(), 2500u);
  std::cout << "[ IdnaTestV2.json ] " << newer_unicode << " cases skipped: code points newer than "
            << "Unicode " << U_UNICODE_VERSION << "\n";
  check_host_cases(applicable, "IdnaTestV2.json");
}

}  // namespace
}  // namespace velmora::url
