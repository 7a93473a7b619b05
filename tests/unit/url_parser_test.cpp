// The URL parser's API: accessors, relative references, hosts, bad input and
// the IDNA seam.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/url/idna.hpp"
#include "platform/url/url.hpp"

namespace velmora::url {
namespace {

using namespace std::string_literals;

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url.has_value()) << input;
  return url.value_or(*Url::parse("invalid:"));
}

TEST(UrlAccessors, SplitAFullAddressIntoItsComponents) {
  const Url u =
      must_parse("  HTTPS://us%65r:p@ss:w@Example.COM:8443/a/./b/../c?q=1&r=\"#frag ment\n");
  EXPECT_EQ(u.href(), "https://us%65r:p%40ss%3Aw@example.com:8443/a/c?q=1&r=%22#frag%20ment");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "us%65r");
  EXPECT_EQ(u.password(), "p%40ss%3Aw");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_TRUE(u.has_host());
  EXPECT_EQ(u.port(), 8443);
  EXPECT_TRUE(u.has_explicit_port());
  EXPECT_EQ(u.path(), "/a/c");
  EXPECT_FALSE(u.has_opaque_path());
  EXPECT_EQ(u.query(), "q=1&r=%22");
  EXPECT_EQ(u.fragment(), "frag%20ment");
  EXPECT_EQ(u.path_query_fragment(), "/a/c?q=1&r=%22#frag%20ment");
  EXPECT_EQ(u.origin(), "https://example.com:8443");
}

TEST(UrlAccessors, AbsentAndEmptyComponentsDiffer) {
  struct Case {
    const char* input;
    std::optional<std::string_view> query, fragment;
    const char* path_query_fragment;
  };
  const Case cases[] = {
      {"http://h", std::nullopt, std::nullopt, "/"}, {"http://h/?", "", std::nullopt, "/?"},
      {"http://h/#", std::nullopt, "", "/#"},        {"http://h/?#", "", "", "/?#"},
      {"http://h/p?a#b", "a", "b", "/p?a#b"},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.query(), c.query) << c.input;
    EXPECT_EQ(u.fragment(), c.fragment) << c.input;
    EXPECT_EQ(u.path_query_fragment(), c.path_query_fragment) << c.input;
  }
}

TEST(UrlAccessors, PortIsAbsentWhenDefault) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
    const char* href;
  };
  const Case cases[] = {
      {"http://h:80/", std::nullopt, "http://h/"},
      {"https://h:443/", std::nullopt, "https://h/"},
      {"https://h:0443/", std::nullopt, "https://h/"},
      {"ws://h:80/", std::nullopt, "ws://h/"},
      {"wss://h:80/", 80, "wss://h:80/"},
      {"ftp://h:21/", std::nullopt, "ftp://h/"},
      {"http://h:443/", 443, "http://h:443/"},
      {"http://h:/", std::nullopt, "http://h/"},
      {"http://h:00000000000000000000080/", std::nullopt, "http://h/"},
      {"http://h:65535/", 65535, "http://h:65535/"},
      {"foo://h:80/", 80, "foo://h:80/"},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.has_explicit_port(), c.port.has_value()) << c.input;
    EXPECT_EQ(u.href(), c.href) << c.input;
  }
  for (const char* bad :
       {"http://h:65536/", "http://h:1x/", "http://h:-1/", "http://h:99999999999/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(UrlAccessors, OpaquePaths) {
  const Url mail = must_parse("mailto:Someone@Example.com?subject=Hi there");
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_FALSE(mail.has_host());
  EXPECT_EQ(mail.host(), "");
  EXPECT_EQ(mail.path(), "Someone@Example.com");
  EXPECT_EQ(mail.query(), "subject=Hi%20there");
  EXPECT_EQ(mail.origin(), "null");

  // Only a fragment can be resolved against an opaque path.
  EXPECT_EQ(must_parse("#top", &mail).href(), "mailto:Someone@Example.com?subject=Hi%20there#top");
  EXPECT_FALSE(Url::parse("other", &mail));
  EXPECT_FALSE(Url::parse("?q", &mail));
}

TEST(UrlAccessors, Origins) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"https://velmora.com/dashboard", "https://velmora.com"},
      {"HTTP://WWW.VELCARGO.AZ:8080/x", "http://www.velcargo.az:8080"},
      {"ws://h:80/", "ws://h"},
      {"ftp://h/", "ftp://h"},
      {"file:///etc/hosts", "null"},
      {"about:blank", "null"},
      {"sc://h/", "null"},
      {"blob:https://velmora.com/3f1e", "https://velmora.com"},
      {"blob:ftp://h/x", "null"},
      {"blob:blob:https://velmora.com/", "null"},
      {"blob:x", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).origin(), c.origin) << c.input;
}

TEST(UrlAccessors, WithoutFragment) {
  const Url u = must_parse("https://velmora.com/chat?room=7#m12");
  const Url bare = u.without_fragment();
  EXPECT_EQ(bare.href(), "https://velmora.com/chat?room=7");
  EXPECT_EQ(bare.fragment(), std::nullopt);
  EXPECT_EQ(bare.query(), "room=7");
  EXPECT_EQ(bare.path_query_fragment(), "/chat?room=7");
  EXPECT_EQ(bare, must_parse("https://velmora.com/chat?room=7"));
  EXPECT_EQ(bare.without_fragment(), bare);
  EXPECT_EQ(must_parse("https://velmora.com/#").without_fragment().href(), "https://velmora.com/");
}

TEST(UrlRelative, ResolvesAgainstAPortalPage) {
  const Url base = must_parse("https://velmora.com/chat/room?x=1#last");
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"/dashboard", "https://velmora.com/dashboard"},
      {"tasks/42", "https://velmora.com/chat/tasks/42"},
      {"../tasks/42#c3", "https://velmora.com/tasks/42#c3"},
      {"?room=9", "https://velmora.com/chat/room?room=9"},
      {"#c3", "https://velmora.com/chat/room?x=1#c3"},
      {"", "https://velmora.com/chat/room?x=1"},
      {"//www.velcargo.az/tasks/42", "https://www.velcargo.az/tasks/42"},
      {"\\\\www.velcargo.az\\tasks", "https://www.velcargo.az/tasks"},
      {"https:tasks", "https://velmora.com/chat/tasks"},
      {"http:tasks", "http://tasks/"},
      {"./%2e/%2E%2e/x", "https://velmora.com/x"},
      {"../../../../x", "https://velmora.com/x"},
      {"www.velcargo.az/tasks/42#c3", "https://velmora.com/chat/www.velcargo.az/tasks/42#c3"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input, &base).href(), c.href) << c.input;
  EXPECT_FALSE(Url::parse("tasks/42"));  // relative without a base
}

TEST(UrlRelative, FileUrlsAndDriveLetters) {
  const Url base = must_parse("file:///C:/Users/a/doc.txt");
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"other.txt", "file:///C:/Users/a/other.txt"},
      {"/root", "file:///C:/root"},
      {"../../../..", "file:///C:/"},
      {"D|/x", "file:///D:/x"},
      {"//server/share", "file://server/share"},
      {"//localhost/x", "file:///x"},
      {"file:C|\\x", "file:///C:/x"},
      {"?q", "file:///C:/Users/a/doc.txt?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input, &base).href(), c.href) << c.input;
  EXPECT_EQ(must_parse("file://C:/x").href(), "file:///C:/x");
}

TEST(UrlHosts, Ipv4NumberForms) {
  struct Case {
    const char* host;
    const char* serialized;  // nullptr: failure
  };
  const Case cases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"0xC0.0250.0.1", "192.168.0.1"},
      {"0xc0a80001", "192.168.0.1"},
      {"3232235521", "192.168.0.1"},
      {"192.11010049", "192.168.0.1"},
      {"192.168.1", "192.168.0.1"},
      {"127.1.", "127.0.0.1"},
      {"0x", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"08.1.1.1", nullptr},
      {"1.2.3.0x1g", "1.2.3.0x1g"},  // last label not a number: a domain
      {"99999999999999999999999", nullptr},
      {"a.0x1", nullptr},
  };
  for (const auto& c : cases) {
    const auto u = Url::parse("http://"s + c.host + "/");
    if (c.serialized == nullptr) {
      EXPECT_FALSE(u) << c.host;
    } else {
      ASSERT_TRUE(u) << c.host;
      EXPECT_EQ(u->host(), c.serialized) << c.host;
    }
  }
}

TEST(UrlHosts, Ipv6Compression) {
  struct Case {
    const char* host;
    const char* serialized;  // nullptr: failure
  };
  const Case cases[] = {
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
      {"[2001:db8:0:0:0:1:0:0]", "[2001:db8::1:0:0]"},
      {"[1:0:1:0:1:0:1:0]", "[1:0:1:0:1:0:1:0]"},
      {"[::]", "[::]"},
      {"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
      {"[0001:0002::]", "[1:2::]"},
      {"[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7:0]"},
      {"[1::2::3]", nullptr},
      {"[1:2:3:4:5:6:7:8:9]", nullptr},
      {"[::1.2.3]", nullptr},
      {"[::01.2.3.4]", nullptr},
      {"[12345::]", nullptr},
      {"[::1", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    const auto u = Url::parse("http://"s + c.host + "/");
    if (c.serialized == nullptr) {
      EXPECT_FALSE(u) << c.host;
    } else {
      ASSERT_TRUE(u) << c.host;
      EXPECT_EQ(u->host(), c.serialized) << c.host;
    }
  }
}

TEST(UrlHosts, DomainsAndOpaqueHosts) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: failure
  };
  const Case cases[] = {
      {"http://Bücher.DE/", "http://xn--bcher-kva.de/"},
      {"http://b%C3%BCcher.de/", "http://xn--bcher-kva.de/"},
      {"http://ＶＥＬＭＯＲＡ．ｃｏｍ/", "http://velmora.com/"},
      {"http://velmora.com./", "http://velmora.com./"},
      {"http://a..b/", "http://a..b/"},
      {"http://xn--a/", "http://xn--a/"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://ex%25ample.com/", nullptr},
      {"http://a b/", nullptr},
      {"http://a<b/", nullptr},
      {"http://%ff/", nullptr},
      {"http://\xff/", nullptr},
      {"sc://Ex%61mple:1/", "sc://Ex%61mple:1/"},
      {"sc://a\xc3\xa9/", "sc://a%C3%A9/"},
      {"sc://a b/", nullptr},
      {"sc:///x", "sc:///x"},
      {"http:///x", "http://x/"},
      {"http://user@/", nullptr},
  };
  for (const auto& c : cases) {
    const auto u = Url::parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(u) << c.input;
    } else {
      ASSERT_TRUE(u) << c.input;
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(UrlBadInput, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string input;
    const char* href;
  };
  const Case cases[] = {
      {"http://h/\xff", "http://h/%EF%BF%BD"},
      {"http://h/\xc3", "http://h/%EF%BF%BD"},
      {"http://h/\xe2\x82x", "http://h/%EF%BF%BDx"},                      // truncated sequence
      {"http://h/\xed\xa0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"http://h/\xc0\xaf", "http://h/%EF%BF%BD%EF%BF%BD"},               // overlong
      {"http://h/\xf4\x90\x80\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/?\xfe#\xfe", "http://h/?%EF%BF%BD#%EF%BF%BD"},
      {"x:\xff", "x:%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).href(), c.href);
}

TEST(UrlBadInput, NulsControlsAndWhitespace) {
  EXPECT_EQ(must_parse("\0\x01 http://h/\0 \x1f"s).href(), "http://h/");
  EXPECT_EQ(must_parse("ht\ttp://h\n/a\rb"s).href(), "http://h/ab");
  EXPECT_EQ(must_parse("http://h/a\0b?c\0#d\0e"s).href(), "http://h/a%00b?c%00#d%00e");
  EXPECT_FALSE(Url::parse("http://h\0st/"s));
  EXPECT_FALSE(Url::parse(""));
  EXPECT_FALSE(Url::parse("\0\0\0"s));
  EXPECT_FALSE(Url::parse(" \t\n "));
}

// Megabyte inputs of the shapes the parser handles specially. They must give
// the right answer; the parser's cost is linear in the input for each.
TEST(UrlBadInput, MegabyteInputs) {
  const std::size_t n = 1 << 20;
  const std::string long_path = "http://h/" + std::string(n, 'a');
  EXPECT_EQ(must_parse(long_path).path().size(), n + 1);

  const auto at_signs = Url::parse("http://" + std::string(n, '@') + "h/");
  ASSERT_TRUE(at_signs);
  EXPECT_EQ(at_signs->username().size(), (n - 1) * 3);
  EXPECT_EQ(at_signs->host(), "h");

  std::string dots = "http://h/";
  for (std::size_t i = 0; i < n / 3; ++i) dots += "../";
  EXPECT_EQ(must_parse(dots).href(), "http://h/");

  std::string segments = "http://h";
  for (std::size_t i = 0; i < n / 4; ++i) segments += "/a";
  for (std::size_t i = 0; i < n / 4; ++i) segments += "/..";
  EXPECT_EQ(must_parse(segments).href(), "http://h/");

  EXPECT_FALSE(Url::parse("http://h:" + std::string(n, '9') + "/"));
  EXPECT_FALSE(Url::parse("http://[" + std::string(n, ':') + "]/"));
  EXPECT_FALSE(Url::parse("http://" + std::string(n, '[') + "/"));
  EXPECT_EQ(must_parse("http://h:" + std::string(n, '0') + "/").href(), "http://h:0/");
  EXPECT_EQ(must_parse(std::string(n, ' ') + "x:" + std::string(n, ' ')).href(), "x:");
  EXPECT_FALSE(Url::parse(std::string(n, '\xff')));
  EXPECT_FALSE(Url::parse(std::string(n, '\0')));

  // Names that need IDNA are refused beyond a size no DNS name comes near.
  std::string idn = "http://";
  for (std::size_t i = 0; i < n / 3; ++i) idn += "\xe4\xb8\x80";  // 一
  EXPECT_FALSE(Url::parse(idn + "/"));
  std::string labels = "http://";
  for (std::size_t i = 0; i < n / 6; ++i) labels += "über.";
  EXPECT_FALSE(Url::parse(labels + "/"));
  labels.resize(7 + 6 * 100);
  const auto hundred = Url::parse(labels + "/");
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->host().substr(0, 24), "xn--ber-goa.xn--ber-goa.");
  EXPECT_EQ(hundred->host().size(), 12u * 100);
}

TEST(UrlBadInput, SerialisationParsesToItself) {
  const Url base = must_parse("https://velmora.com/a/b?c#d");
  const char* inputs[] = {
      "web+x:/..//not-a-host",    "sc:/.//x",  "sc://h/..//x", "http://h/.//x",
      "non-special:a b ?c",       "a:\t b #c", "sc://%5b/",    "file:////x",
      "file://localhost//a",      "..//x",     "/..//x",       "sc:\\..\\x",
      "https://h/%2e%2E/x?%zz#%", "a:/.//",    "file:..",      "file:///C|/..",
  };
  for (const char* input : inputs) {
    const auto first = Url::parse(input, &base);
    if (!first) continue;
    const auto again = Url::parse(first->href());
    ASSERT_TRUE(again) << input << " -> " << first->href();
    EXPECT_EQ(again->href(), first->href()) << input;
  }
}

TEST(DomainToAscii, WithAndWithoutStrictness) {
  struct Case {
    const char* domain;
    std::optional<std::string> lenient, strict;
  };
  const Case cases[] = {
      {"Example.COM", "example.com", "example.com"},
      {"bücher.de", "xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"faß.de", "xn--fa-hia.de", "xn--fa-hia.de"},
      {"xn--a", "xn--a", std::nullopt},  // invalid Punycode is kept as written
      {"-x.com", "-x.com", std::nullopt},
      {"a_b.com", "a_b.com", std::nullopt},
      {"ex%ample", std::nullopt, std::nullopt},
      {"a b", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\xe2\x80\x8d", std::nullopt, std::nullopt},   // lone ZWJ: CheckJoiners
      {"a\xd7\x90.com", std::nullopt, std::nullopt},  // Hebrew letter in a Latin label: CheckBidi
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_to_ascii(c.domain), c.lenient) << c.domain;
    EXPECT_EQ(domain_to_ascii(c.domain, true), c.strict) << c.domain << " (strict)";
  }
}

// A provider that answers from a table and records what it was asked.
class TableIdna : public IdnaProvider {
 public:
  std::optional<std::string> to_ascii(std::string_view domain, bool) const override {
    asked->emplace_back(domain);
    if (domain == "\xc3\xa4.test") return "xn--4ca.test";
    return std::nullopt;
  }
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
};

TEST(IdnaSeam, OnlyNonAsciiAndAceDomainsReachTheProvider) {
  const TableIdna provider;
  EXPECT_EQ(domain_to_ascii("\xc3\xa4.test", false, provider), "xn--4ca.test");
  EXPECT_EQ(domain_to_ascii("\xc3\xb6.test", false, provider), std::nullopt);
  EXPECT_EQ(domain_to_ascii("Plain.Test", false, provider), "plain.test");
  // An ASCII domain with an ACE label goes to the provider; refused, it is kept lowercased.
  EXPECT_EQ(domain_to_ascii("XN--ZZ.test", false, provider), "xn--zz.test");
  EXPECT_EQ(*provider.asked,
            (std::vector<std::string>{"\xc3\xa4.test", "\xc3\xb6.test", "XN--ZZ.test"}));
  // The parser's own provider is the platform's.
  const auto parsed = Url::parse("https://\xc3\xa4.test/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host(), "xn--4ca.test");
}

}  // namespace
}  // namespace velmora::url
