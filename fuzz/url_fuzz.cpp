// Fuzz target for the URL parser: any bytes, with and without a base URL.
// Every URL that parses must be a fixed point of parse(href), and its
// accessors must put the href back together; domain_to_ascii must be
// idempotent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace {

using velmora::url::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\n  input: %.*s\n  %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

std::string reassemble(const Url& u) {
  std::string s(u.scheme());
  s += ':';
  if (u.has_host()) {
    s += "//";
    if (!u.username().empty() || !u.password().empty()) {
      s += u.username();
      if (!u.password().empty()) {
        s += ':';
        s += u.password();
      }
      s += '@';
    }
    s += u.host();
    if (u.port()) s += ':' + std::to_string(*u.port());
  } else if (!u.has_opaque_path() && u.path().starts_with("//")) {
    s += "/.";
  }
  s += u.path();
  if (u.query()) {
    s += '?';
    s += *u.query();
  }
  if (u.fragment()) {
    s += '#';
    s += *u.fragment();
  }
  return s;
}

void check(std::string_view input, const Url* base) {
  const auto url = Url::parse(input, base);
  if (!url) return;
  const std::string& href = url->href();
  const auto again = Url::parse(href);
  if (!again) fail("href does not parse again", input, href);
  if (again->href() != href)
    fail("href is not a fixed point", input, href + " -> " + again->href());
  if (reassemble(*url) != href)
    fail("accessors do not add up", input, href + " vs " + reassemble(*url));
  if (url->path_query_fragment() !=
      std::string_view(href).substr(href.size() - url->path_query_fragment().size())) {
    fail("path_query_fragment is not a suffix", input, href);
  }
  const Url bare = url->without_fragment();
  if (bare.fragment() || !href.starts_with(bare.href()))
    fail("without_fragment", input, bare.href());
  const std::string origin = url->origin();
  if (origin.empty()) fail("empty origin", input, href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Url web = *Url::parse("https://user:pw@velmora.com:8443/chat/room?x=1#y");
  static const Url file = *Url::parse("file:///C:/Users/a/b.txt");
  static const Url non_special = *Url::parse("sc://h/a/b?q");
  static const Url opaque = *Url::parse("sc:opaque?q");
  for (const Url* base : {static_cast<const Url*>(nullptr), &web, &file, &non_special, &opaque}) {
    check(input, base);
  }
  // The input as a base for a few relative references.
  if (const auto base = Url::parse(input)) {
    for (const char* relative : {"x/../y?z#w", "//h", "#f", "?q", "/", ".."})
      check(relative, &*base);
  }
  for (const bool strict : {false, true}) {
    const auto ascii = velmora::url::domain_to_ascii(input, strict);
    if (!ascii) continue;
    const auto twice = velmora::url::domain_to_ascii(*ascii, strict);
    if (twice != ascii)
      fail("domain_to_ascii is not idempotent", input, *ascii + " -> " + twice.value_or("failure"));
  }
  return 0;
}
