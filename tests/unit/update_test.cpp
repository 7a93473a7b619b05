/*
 * Tests the updater: version parsing and precedence, the release manifest and its dates, platform
 * keys, endpoint variables, the rule for deferring an install, single update attempts, the retry
 * loop's pauses, and the reaction to a page module of another version. Attempt tests share the
 * UpdateAttempt fixture. Its serve() puts up a manifest and a package answer on the fake HTTP
 * client, and its attempt() runs one attempt as version 0.2.4 with this build's platform keys. The
 * loop test drives run_update_loop with a scripted attempt function and a RecordingClock, so the
 * schedule is read from recorded pauses rather than real sleeps.
 */
#include "app/update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "fake/fake_platform.hpp"
#include "update_fakes.hpp"
#include "velmora/config.hpp"
#include "webview/downloads.hpp"

namespace velmora {
namespace {

using app::AttemptOutcome;

// ------------------------------------------------------------- versions ---

TEST(UpdateVersion, SemverPrecedence) {
  // Each list is in ascending order (the example of SemVer 2.0.0, 11.4.4, and more).
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"0.2.3", "0.2.4-rc.1", "0.2.4", "0.2.5", "0.10.0", "1.0.0", "2.0.0", "10.0.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a.1"},
      {"0.0.0", "18446744073709551615.0.0"},
  };
  // Only neighbours are compared, in both directions, so each list must be strictly ascending.
  // Numeric identifiers compare by value (beta.2 before beta.11) and rank below alphanumeric ones
  // (1.0.0-10 before 1.0.0-a). The largest 64-bit value is accepted as a major number.
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      auto a = app::parse_version(chain[i]);
      auto b = app::parse_version(chain[i + 1]);
      ASSERT_TRUE(a) << chain[i] << ": " << a.error();
      ASSERT_TRUE(b) << chain[i + 1] << ": " << b.error();
      EXPECT_LT(app::compare_versions(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
      EXPECT_GT(app::compare_versions(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
    }
  }
  // Build metadata takes no part in precedence.
  auto a = app::parse_version("1.2.3+build.5");
  auto b = app::parse_version("1.2.3+other");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(app::compare_versions(*a, *b), 0);
}

TEST(UpdateVersion, RejectsWhatIsNotSemver) {
  // Rejected: fewer or more than three numbers, leading zeros in numbers or numeric pre-release
  // identifiers, a "v" prefix, empty pre-release or build parts, characters other than ASCII
  // letters, digits and hyphen, a trailing space, and a major number one past the 64-bit maximum.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3",
                          "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.x",
                          "-1.2.3", "1.2.3 ", "18446744073709551616.0.0", "1.2.3-ä"}) {
    EXPECT_FALSE(app::parse_version(bad)) << '"' << bad << '"';
  }
  // Leading zeros are allowed in alphanumeric pre-release identifiers and in build metadata.
  for (const char* good : {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3-x-y.z--1", "1.2.3+001"}) {
    EXPECT_TRUE(app::parse_version(good)) << good;
  }
}

// ------------------------------------------------------------- manifest ---

TEST(UpdateManifest, Rfc3339Dates) {
  // Lowercase "t" and "z", a space in place of "T", a leap second, nine fractional digits and an
  // offset of −23:59 are all accepted.
  for (const char* good :
       {"2026-12-13T17:44:56Z", "2026-12-13t17:44:56z", "2026-12-13 17:44:56+04:00",
        "2024-02-29T00:00:00.123456789-23:59", "2016-12-31T23:59:60Z"}) {
    EXPECT_TRUE(app::check_rfc3339(good)) << good;
  }
  // Each failure has a fixed message. A missing offset is a premature end, an offset without a
  // colon is invalid characters, 29 February in a non-leap year is out of range, and text after a
  // full time is trailing input.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"2026-12-13", "premature end of input"},
      {"2026-12-13T17:44:56", "premature end of input"},
      {"2026-12-13T17:44:56.Z", "input contains invalid characters"},
      {"2026/12/13T17:44:56Z", "input contains invalid characters"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2026-12-13T24:00:00Z", "input is out of range"},
      {"2026-12-13T17:44:56+0400", "input contains invalid characters"},
      {"2026-12-13T17:44:56Zjunk", "trailing input"},
  };
  for (const auto& [text, reason] : bad) {
    auto checked = app::check_rfc3339(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(), reason) << text;
  }
}

TEST(UpdateManifest, ReadsTheEntryOfTheFirstKeyThatHasBoth) {
  // Keys are tried in this order, the bundle-specific one first.
  const std::vector<std::string> keys = {"linux-x86_64-deb", "linux-x86_64"};
  struct Case {
    const char* json;
    const char* url;  // expected, or nullptr with an error
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-deb":{"url":"https://a/1","signature":"s1"},"linux-x86_64":{"url":"https://a/2","signature":"s2"}}})",
       "https://a/1", nullptr},
      // The kind-specific entry lacks a signature: the plain key is used.
      {R"({"version":"0.3.0","platforms":{"linux-x86_64-deb":{"url":"https://a/1"},"linux-x86_64":{"url":"https://a/2","signature":"s2"}}})",
       "https://a/2", nullptr},
      {R"({"version":"0.3.0","url":"https://a/3","signature":"s3","notes":"n","pub_date":"2026-12-01T10:00:00Z"})",
       "https://a/3", nullptr},
      {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://a/w","signature":"s"}}})",
       nullptr,
       "none of the platforms `linux-x86_64-deb`, `linux-x86_64` was found on the updater "
       "response"},
      {R"({"version":"0.3.0","signature":"s"})", nullptr,
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.3.0","url":"https://a/3"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.3.0","url":"https://a/3","signature":"s","pub_date":"yesterday"})", nullptr,
       "invalid value for `pub_date`: input contains invalid characters"},
      {R"({"version":"0.3.0","url":"https://a/3","signature":"s","pub_date":"2026-02-30T00:00:00Z"})",
       nullptr, "invalid value for `pub_date`: input is out of range"},
      {R"({"url":"https://a/3","signature":"s"})", nullptr,
       "the `version` field was not set on the updater response"},
      {R"({"version":"0.3","url":"https://a/3","signature":"s"})", nullptr,
       "invalid value for `version`: a version has three numbers"},
      {R"({"version":"0.3.0","platforms":[]})", nullptr,
       "invalid value for `platforms`: not an object"},
      {R"([1,2])", nullptr, "the updater response is not a JSON object"},
      {R"({"version":)", nullptr, "the updater response is not valid JSON"},
  };
  // Without a platforms object the top-level url and signature are read. Each error names the
  // missing or invalid field, and a failed platform lookup lists every key tried.
  for (const auto& c : cases) {
    auto manifest = app::parse_manifest(c.json, keys);
    if (c.url) {
      ASSERT_TRUE(manifest) << c.json << ": " << manifest.error();
      EXPECT_EQ(manifest->url, c.url);
      EXPECT_EQ(manifest->version, "0.3.0");
    } else {
      ASSERT_FALSE(manifest) << c.json;
      EXPECT_EQ(manifest.error(), c.error) << c.json;
    }
  }
}

TEST(UpdateManifest, PlatformKeysInOrder) {
  // With a bundle type the specific key comes before the plain one; without it only the plain key
  // remains.
  EXPECT_EQ(app::platform_keys("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(app::platform_keys("windows", "x86_64", std::nullopt),
            (std::vector<std::string>{"windows-x86_64"}));
  // This build's own keys are the Linux x86_64 deb pair.
  EXPECT_EQ(app::own_platform_keys(),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(UpdateManifest, EndpointVariables) {
  // The values are the current version, target, arch and bundle type, in that order, as the
  // expansions below show.
  app::EndpointValues v{"0.2.4", "linux", "x86_64", "deb"};
  EXPECT_EQ(app::expand_endpoint("https://velmora.com/app/windows/latest.json", v),
            "https://velmora.com/app/windows/latest.json");
  EXPECT_EQ(
      app::expand_endpoint(
          "https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}&again={{arch}}", v),
      "https://h/linux/x86_64/0.2.4?k=deb&again=x86_64");
  // Percent-encoded braces are expanded too, with hex digits in either case.
  EXPECT_EQ(app::expand_endpoint("https://h/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d", v),
            "https://h/linux/0.2.4");
  // Near misses stay as they are.
  EXPECT_EQ(app::expand_endpoint("https://h/{{target}/{{ arch }}/{{other}}%7B%7Barch%7D", v),
            "https://h/{{target}/{{ arch }}/{{other}}%7B%7Barch%7D");
}

// --------------------------------------------------------------- policy ---

TEST(UpdateDeferral, Rule) {
  struct Case {
    bool busy;
    std::uint32_t downloads;
    bool first;
    bool window, visible, minimised, query_fails;
    bool defer;
  };
  const std::vector<Case> cases = {
      // busy page or running download: always
      {true, 0, true, true, false, false, false, true},
      {true, 0, false, true, false, false, false, true},
      {false, 2, true, false, false, false, false, true},
      // first attempt: never for the window
      {false, 0, true, true, true, false, false, false},
      // later: a visible or minimised window defers, a hidden one does not
      {false, 0, false, true, true, false, false, true},
      {false, 0, false, true, true, true, false, true},
      {false, 0, false, true, false, false, false, false},
      {false, 0, false, false, false, false, false, false},
      // a failed visibility query counts as not visible
      {false, 0, false, true, true, false, true, false},
  };
  // A fresh FakePlatform per case supplies the window state; the two globals are set on every
  // pass, so no case inherits them.
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    app::page_busy = c.busy;
    webview::active_downloads = c.downloads;
    fake.shell.window_exists = c.window;
    fake.shell.visible = c.visible;
    fake.shell.minimised = c.minimised;
    if (c.query_fails) fake.shell.visible_error = "no answer";
    // Last case traced: not busy, no download, not the first attempt, window visible, but the
    // query fails. The window therefore counts as not visible, and the install goes ahead.
    EXPECT_EQ(app::should_defer_install(c.first), c.defer)
        << "busy=" << c.busy << " downloads=" << c.downloads << " first=" << c.first
        << " window=" << c.window << " visible=" << c.visible << " minimised=" << c.minimised
        << " query_fails=" << c.query_fails;
  }
}

// ------------------------------------------------------------- attempts ---

constexpr const char* kEndpoint = "https://velmora.com/app/windows/latest.json";
// The last path segment of this address becomes the downloaded file's name, as
// PackageStatusAndBadSignature checks.
constexpr const char* kPackage = "https://velmora.com/app/packages/velmora_0.3.0_amd64.deb";

class UpdateAttempt : public ::testing::Test {
 protected:
  // Routes the updater's HTTP and install calls to the fixture's doubles. It also opens a visible
  // window, so a non-first attempt defers.
  void SetUp() override {
    http.scratch = fake.paths.root / "downloads";
    platform::services().http = &http;
    platform::services().installer = &installer;
    fake.open_window("https://velmora.com/dashboard", /*visible=*/true);
  }

  // A manifest for `version` with only `key` in its platforms. The signature
  // is not a real one: these cases end before it is checked.
  void serve(const std::string& version, const std::string& key = "linux-x86_64-deb") {
    nlohmann::json manifest = {{"version", version},
                               {"platforms", {{key, {{"url", kPackage}, {"signature", "c2ln"}}}}}};
    // Each call replaces both answers, so a later serve() overrides an earlier one.
    http.answers[kEndpoint] = {200, manifest.dump()};
    http.answers[kPackage] = {200, "package bytes"};
  }

  app::AttemptResult attempt(bool first = true) {
    // config_key is read at each call, so a test that assigns it before attempt() has its key
    // used.
    app::UpdaterSettings settings{kEndpoint, std::string(config_key), "0.2.4",
                                  app::own_platform_keys()};
    return app::update_attempt(first, settings);
  }

  std::string_view config_key = "";
  // fake is declared before the doubles, so it is built first and destroyed last.
  fake::FakePlatform fake;
  update_test::FakeHttp http;
  update_test::FakeInstaller installer;
};

TEST_F(UpdateAttempt, NoUpdate) {
  // 204, the running version and an older one: none, nothing downloaded, no log line.
  for (auto serve_it : std::vector<std::function<void()>>{
           [&] {
             http.answers[kEndpoint] = {204, ""};
           },
           [&] { serve("0.2.4"); }, [&] { serve("0.2.4-rc.9"); }, [&] { serve("0.1.9"); },
           [&] { serve("0.2.4+rebuild"); }}) {
    // Each variant starts with an empty request list, so exactly one request is counted.
    http.requests.clear();
    serve_it();
    auto result = attempt();
    // A 204, or any version not above 0.2.4, gives None. A pre-release of 0.2.4 ranks below it,
    // and build metadata makes no difference.
    EXPECT_EQ(result.outcome, AttemptOutcome::None) << result.error;
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].url, kEndpoint);
    EXPECT_EQ(http.requests[0].accept, "application/json");
    // The manifest request asks for JSON, waits up to 300 seconds and caps the body at 1 << 20
    // bytes, i.e. 1 MiB.
    EXPECT_EQ(http.requests[0].timeout, std::chrono::seconds(300));
    EXPECT_EQ(http.requests[0].max_bytes, std::size_t{1} << 20);
  }
  EXPECT_TRUE(fake.logs->lines().empty());
  EXPECT_TRUE(installer.calls.empty());
}

TEST_F(UpdateAttempt, FailuresOfTheCheck) {
  struct Case {
    std::function<void()> setup;
    const char* error;
    bool error_line;  // the facility's Error line
  };
  // Non-2xx statuses, redirects included, give the generic message plus the facility's ERROR line.
  // A transport error or a bad manifest gives its own message and no log line.
  const std::vector<Case> cases = {
      {[&] {
         http.answers[kEndpoint] = {500, "oops"};
       },
       "could not fetch a valid release manifest from the update endpoint", true},
      {[&] {
         http.answers[kEndpoint] = {301, ""};
       },
       "could not fetch a valid release manifest from the update endpoint", true},
      {[&] {
         http.answers[kEndpoint] = {0, "", "Couldn't connect to server"};
       },
       "Couldn't connect to server", false},
      {[&] { serve("0.3.0", "windows-x86_64"); },
       "none of the platforms `linux-x86_64-deb`, `linux-x86_64` was found on the updater "
       "response",
       false},
      {[&] {
         http.answers[kEndpoint] = {200, "<html>"};
       },
       "the updater response is not valid JSON", false},
  };
  // Logs and answers are cleared per case, so each case's lines and answers stand alone.
  for (const auto& c : cases) {
    fake.logs->records.clear();
    http.answers.clear();
    c.setup();
    auto result = attempt();
    EXPECT_EQ(result.outcome, AttemptOutcome::Failed);
    EXPECT_EQ(result.error, c.error);
    std::vector<std::string> expected;
    if (c.error_line) {
      expected.push_back(
          "ERROR velmora_desktop::updater: update endpoint did not respond with a successful "
          "status code");
    }
    EXPECT_EQ(fake.logs->lines(), expected) << c.error;
  }
  EXPECT_TRUE(installer.calls.empty());
}

TEST_F(UpdateAttempt, PackageStatusAndBadSignature) {
  // The configured public key; the expected messages below print its id.
  config_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEI4RTc5MEQzNTNDQzFERQpSV1Rld1R3MURYbU9T"
      "L0pqWkFPUlgweURrQk1tNit4b1dlSkNBOHlEWFpIRCs2ZjFFbHJIN3huSgo=";
  serve("0.3.0");
  // The signature "c2ln" is Base64 of "sig": it does not decode as a signature file.
  auto result = attempt();
  EXPECT_EQ(result.outcome, AttemptOutcome::Failed);
  EXPECT_EQ(result.error, "the signature could not be read: a signature file has four lines");
  // The signature is decoded before the package is fetched, so only the manifest was requested.
  EXPECT_EQ(http.urls(), std::vector<std::string>{kEndpoint});

  // A signature file (not a valid signature) naming a key id.
  nlohmann::json manifest = nlohmann::json::parse(http.answers[kEndpoint].body);
  auto serve_signature = [&](const std::string& key_id) {
    // A four-line signature file: an untrusted comment, then Base64 of "ED" followed by the 8-byte
    // key id and 64 zero bytes, then a trusted comment, then Base64 of 64 more zero bytes.
    std::string file = "untrusted comment: x\n" +
                       update_test::base64("ED" + key_id + std::string(64, '\0')) +
                       "\ntrusted comment: t\n" + update_test::base64(std::string(64, '\0')) + "\n";
    manifest["platforms"]["linux-x86_64-deb"]["signature"] = update_test::base64(file);
    http.answers[kEndpoint].body = manifest.dump();
  };
  // Made with another key: refused before the package is fetched.
  serve_signature(std::string(8, '\0'));
  http.requests.clear();
  result = attempt();
  EXPECT_EQ(result.outcome, AttemptOutcome::Failed);
  // The mismatch names both key ids and is reported before the package is fetched.
  EXPECT_EQ(result.error,
            "the signature was made with another key (key id 0, expected 4B8E790D353CC1DE)");
  EXPECT_EQ(http.urls(), std::vector<std::string>{kEndpoint});

  // The configured key's id (stored little-endian): a package that is not there.
  serve_signature(std::string("\xDE\xC1\x3C\x35\x0D\x79\x8E\x4B", 8));
  http.answers[kPackage] = {404, "gone"};
  http.requests.clear();
  result = attempt();
  EXPECT_EQ(result.outcome, AttemptOutcome::Failed);
  // The download's status goes into the message. The package request asks for an octet stream with
  // the same 300-second timeout, and the file is named after the address's last segment.
  EXPECT_EQ(result.error, "Download request failed with status: 404");
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[1].url, kPackage);
  EXPECT_EQ(http.requests[1].accept, "application/octet-stream");
  EXPECT_EQ(http.requests[1].timeout, std::chrono::seconds(300));
  EXPECT_EQ(http.file_names, std::vector<std::string>{"velmora_0.3.0_amd64.deb"});
  EXPECT_TRUE(installer.calls.empty());
}

TEST_F(UpdateAttempt, PackageAddressMustBeHttps) {
  for (const char* address :
       {"http://velmora.com/app/packages/v.deb", "file:///tmp/v.deb", "velmora.com/v.deb", ""}) {
    nlohmann::json manifest = {
        {"version", "0.3.0"},
        {"platforms", {{"linux-x86_64-deb", {{"url", address}, {"signature", "c2ln"}}}}}};
    http.answers[kEndpoint] = {200, manifest.dump()};
    http.requests.clear();
    auto result = attempt();
    EXPECT_EQ(result.outcome, AttemptOutcome::Failed);
    EXPECT_EQ(result.error, std::string("the package address is not an https address: ") + address);
    EXPECT_EQ(http.urls(), std::vector<std::string>{kEndpoint});
  }
}

TEST_F(UpdateAttempt, DefersBeforeAndAfterTheDownload) {
  serve("0.3.0");
  app::page_busy = true;  // a call in the page: deferred even on the first attempt
  EXPECT_EQ(attempt(true).outcome, AttemptOutcome::Deferred);
  app::page_busy = false;
  // A running download also defers, even on a first attempt.
  webview::active_downloads = 1;
  EXPECT_EQ(attempt(true).outcome, AttemptOutcome::Deferred);
  webview::active_downloads = 0;
  EXPECT_EQ(attempt(false).outcome, AttemptOutcome::Deferred);     // the window is visible
  // Each deferral comes after the manifest fetch and before any download.
  EXPECT_EQ(http.urls(), std::vector<std::string>(3, kEndpoint));  // nothing downloaded
  EXPECT_TRUE(fake.logs->lines().empty());
}

// ------------------------------------------------------------------ loop ---

TEST(UpdateLoop, ScheduleAndBackOff) {
  fake::FakePlatform fake;
  // Traced: the first six failures pause 60, 120, 240, 480, 960 and 1920 seconds, then doubling is
  // capped at 3600 twice. None pauses 21600 and resets the back-off, so the next two failures
  // pause 60 and 120. Deferred pauses 600 and also resets it, so the next failure pauses 60.
  // Installed ends the loop with no pause.
  std::vector<AttemptOutcome> script = {
      AttemptOutcome::Failed, AttemptOutcome::Failed,   AttemptOutcome::Failed,
      AttemptOutcome::Failed, AttemptOutcome::Failed,   AttemptOutcome::Failed,
      AttemptOutcome::Failed, AttemptOutcome::Failed,   AttemptOutcome::None,
      AttemptOutcome::Failed, AttemptOutcome::Failed,   AttemptOutcome::Deferred,
      AttemptOutcome::Failed, AttemptOutcome::Installed};
  std::vector<bool> firsts;
  update_test::RecordingClock clock;
  clock.max_sleeps = 100;
  std::size_t next = 0;
  // Only the first call gets first == true.
  app::run_update_loop(clock, [&](bool first) {
    firsts.push_back(first);
    auto outcome = script.at(next++);
    // Only failures carry error text.
    return app::AttemptResult{outcome, outcome == AttemptOutcome::Failed ? "unreachable" : ""};
  });
  EXPECT_EQ(next, script.size());  // the install ended the loop
  EXPECT_EQ(clock.pauses, (std::vector<long long>{60, 120, 240, 480, 960, 1920, 3600, 3600, 21600,
                                                  60, 120, 600, 60}));
  EXPECT_EQ(firsts.front(), true);
  EXPECT_EQ(std::count(firsts.begin(), firsts.end(), true), 1);
  auto lines = fake.logs->lines();
  // One WARN line per Failed outcome: 8 + 2 + 1 = 11.
  EXPECT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.front(), "WARN velmora_desktop: проверка обновлений: unreachable");
}

// A page module of another version than the client's: the files on disk were
// replaced under the running program. Said once per version as an Error line;
// a restart is asked for only where the program's own file was replaced too.
TEST(PageModule, AnotherVersionIsSaidOnceAndRestartsOnlyAReplacedProgram) {
  fake::FakePlatform fake;
  const std::string own(config::kVersion);
  // The client's own version returns false and logs nothing, whatever the second argument.
  EXPECT_FALSE(app::page_module_started(own, true));
  EXPECT_FALSE(app::page_module_started(own, false));
  EXPECT_TRUE(fake.logs->lines().empty());

  // The first call for 98.1.0, without a replaced program, logs the Error line and returns false.
  // The next call for the same version returns true for the replaced program but adds no second
  // line.
  EXPECT_FALSE(app::page_module_started("98.1.0", false));
  EXPECT_TRUE(app::page_module_started("98.1.0", true));
  // A new version seen with the replaced program logs a line that adds the restart clause.
  EXPECT_TRUE(app::page_module_started("98.2.0", true));
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{
                "ERROR velmora_desktop: модуль страницы 98.1.0 не подходит клиенту " + own +
                    ": страница работает без него до перезапуска",
                "ERROR velmora_desktop: модуль страницы 98.2.0 не подходит клиенту " + own +
                    ": страница работает без него до перезапуска; клиент перезапустится, когда "
                    "страница будет свободна"}));
}

}  // namespace
}  // namespace velmora
