// Signatures made by Debian's `minisign` tool, checked by the client's
// verifier alone and through a whole update attempt.
#include "platform/minisign.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/update.hpp"
#include "fake/fake_platform.hpp"
#include "update_fakes.hpp"
#include "webview/downloads.hpp"

namespace velmora {
namespace {

using update_test::base64;
using update_test::read_file;

const char* tool() { return VELMORA_MINISIGN_TOOL; }

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A manifest for several platforms; this client's entry names the package.
std::string manifest_json(const std::string& url, const std::string& signature) {
  nlohmann::json platforms = {
      {"windows-x86_64",
       {{"url", "https://velmora.com/app/packages/setup.exe"}, {"signature", "x"}}},
      {"linux-x86_64-deb", {{"url", url}, {"signature", signature}}}};
  return nlohmann::json{{"version", "0.3.0"},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", platforms}}
      .dump();
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class MinisignInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(tool()).empty() || !std::filesystem::exists(tool())) {
      GTEST_SKIP() << "the minisign tool is not installed";
    }
    dir = fake.paths.root / "signing";
    std::filesystem::create_directories(dir);
    for (const char* name : {"release", "other"}) {
      ASSERT_EQ(run(fmt::format("{} -G -W -p {} -s {}", tool(),
                                quoted(dir / (name + std::string(".pub"))),
                                quoted(dir / (name + std::string(".key"))))),
                0);
    }
    package = dir / "velmora_0.3.0_amd64.deb";
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919 + i / 251) & 0xff);
    std::ofstream(package, std::ios::binary) << bytes;
  }

  // The signature file the tool writes for the package.
  std::string sign(const std::string& key, bool legacy,
                   const std::string& trusted = "timestamp:1 file:velmora_0.3.0_amd64.deb") {
    auto sig = dir / (key + (legacy ? ".legacy.minisig" : ".minisig"));
    EXPECT_EQ(run(fmt::format("{} -S {} -s {} -m {} -x {} -t '{}'", tool(), legacy ? "-l" : "",
                              quoted(dir / (key + ".key")), quoted(package), quoted(sig), trusted)),
              0);
    return read_file(sig);
  }

  // Whether the tool itself accepts a signature file text for `content`.
  bool tool_accepts(const std::string& signature, const std::string& content) {
    auto sig = dir / "check.minisig";
    auto file = dir / "check.bin";
    std::ofstream(sig, std::ios::binary) << signature;
    std::ofstream(file, std::ios::binary) << content;
    return run(fmt::format("{} -V -p {} -m {} -x {}", tool(), quoted(dir / "release.pub"),
                           quoted(file), quoted(sig))) == 0;
  }

  std::string public_key_b64() { return base64(read_file(dir / "release.pub")); }

  // The update fakes in place, a visible window, and the package served.
  void serve_update() {
    http.scratch = dir / "downloads";
    platform::services().http = &http;
    platform::services().installer = &installer;
    fake.open_window("https://velmora.com/dashboard", /*visible=*/true);
    http.answers[package_url] = {200, read_file(package)};
  }

  fake::FakePlatform fake;
  std::filesystem::path dir;
  std::filesystem::path package;
  update_test::FakeHttp http;
  update_test::FakeInstaller installer;
  const std::string endpoint = "https://velmora.com/app/windows/latest.json";
  const std::string package_url = "https://velmora.com/app/packages/velmora_0.3.0_amd64.deb";
};

TEST_F(MinisignInterop, ToolSignaturesVerifyBothAlgorithms) {
  auto key = minisign::decode_public_key(public_key_b64());
  ASSERT_TRUE(key) << key.error();
  // The key id in the comment line is the one the tool printed.
  auto pub_text = read_file(dir / "release.pub");
  EXPECT_NE(pub_text.find(minisign::key_id_text(key->key_id)), std::string::npos) << pub_text;
  EXPECT_EQ(public_key_b64().size(), 152u);
  // Ids with leading zero digits are printed without them, as the tool does.
  minisign::KeyId small{};
  small[0] = 0xF1;
  small[1] = 0x01;
  EXPECT_EQ(minisign::key_id_text(small), "1F1");
  EXPECT_EQ(minisign::key_id_text(minisign::KeyId{}), "0");

  for (bool legacy : {false, true}) {
    auto text = sign("release", legacy);
    auto signature = minisign::decode_signature(base64(text));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:velmora_0.3.0_amd64.deb");
    auto verified = minisign::verify_file(*key, *signature, package);
    EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    auto in_memory = minisign::verify(*key, *signature, read_file(package));
    EXPECT_TRUE(in_memory) << in_memory.error();
  }
}

// Signature files that are not well formed, each refused with what is wrong
// with it, before any key or content is looked at. The lines are put together
// from a well-formed signature line (algorithm "ED", key id, 64 bytes) and a
// well-formed global signature line.
TEST(MinisignSignatureFile, MalformedFilesAreRefusedWithTheirError) {
  auto line = [](std::string algorithm, std::size_t size) {
    std::string raw = algorithm + std::string(8, '\x11') + std::string(64, '\x22');
    raw.resize(size, '\x33');
    return base64(raw);
  };
  const std::string signature_line = line("ED", 74);
  const std::string global_line = base64(std::string(64, '\x44'));
  auto file = [](const std::string& first, const std::string& second, const std::string& third,
                 const std::string& fourth) {
    return first + "\n" + second + "\n" + third + "\n" + fourth + "\n";
  };
  const std::string untrusted = "untrusted comment: signature from minisign secret key";
  const std::string trusted = "trusted comment: timestamp:1 file:velmora_0.3.0_amd64.deb";

  struct Malformed {
    const char* name;
    std::string text;  // the signature file
    const char* error;
  };
  const std::vector<Malformed> cases = {
      {"comment prefix missing",
       file("signature from minisign secret key", signature_line, trusted, global_line),
       "the first line does not start with \"untrusted comment: \""},
      {"trusted comment prefix missing",
       file(untrusted, signature_line, "timestamp:1 file:velmora_0.3.0_amd64.deb", global_line),
       "the third line does not start with \"trusted comment: \""},
      {"unknown algorithm", file(untrusted, line("Ex", 74), trusted, global_line),
       "unsupported signature algorithm"},
      {"signature line too short", file(untrusted, line("ED", 73), trusted, global_line),
       "the signature line is not a signature"},
      {"signature line too long", file(untrusted, line("ED", 75), trusted, global_line),
       "the signature line is not a signature"},
      {"signature line not Base64",
       file(untrusted, "RUQ*" + signature_line.substr(4), trusted, global_line),
       "the signature line is not a signature"},
      {"global signature too short",
       file(untrusted, signature_line, trusted, base64(std::string(63, '\x44'))),
       "the global signature line is not a signature"},
      {"global signature not Base64",
       file(untrusted, signature_line, trusted,
            global_line.substr(0, global_line.size() - 4) + "!!!!"),
       "the global signature line is not a signature"},
      {"three lines", untrusted + "\n" + signature_line + "\n" + trusted + "\n",
       "a signature file has four lines"},
  };
  // The well-formed file the cases start from reads.
  auto good = minisign::parse_signature(file(untrusted, signature_line, trusted, global_line));
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->prehashed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = minisign::parse_signature(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
    // As a release manifest carries it: Base64 of the file, the same error inside.
    auto decoded = minisign::decode_signature(base64(c.text));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), std::string("the signature could not be read: ") + c.error);
  }
  // The manifest's own Base64 broken.
  auto not_base64 = minisign::decode_signature("not*base64");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error(), "the signature is not valid Base64");
}

// One update attempt per case: a manifest announcing 0.3.0 with the package
// and a signature; the loop's first pause ends the run.
struct Case {
  const char* name;
  bool legacy;
  const char* signer;
  // Changes the served package, or the signature file text.
  std::function<void(std::string& package, std::string& signature)> tamper;
  const char* error;  // nullptr: installs
  int downloads;      // packages fetched
};

TEST_F(MinisignInterop, UpdateAttemptsInstallOnlyWhatVerifies) {
  const std::vector<Case> cases = {
      {"prehashed", false, "release", nullptr, nullptr, 1},
      {"legacy", true, "release", nullptr, nullptr, 1},
      {"flipped byte", false, "release", [](std::string& p, std::string&) { p[4321] ^= 0x01; },
       "the signature does not match the content", 1},
      {"flipped byte, legacy", true, "release",
       [](std::string& p, std::string&) { p[p.size() - 1] ^= 0x80; },
       "the signature does not match the content", 1},
      // The manifest's signature names its key: no download at all.
      {"another key", false, "other", nullptr, "the signature was made with another key", 0},
      {"changed trusted comment", false, "release",
       [](std::string&, std::string& s) {
         auto at = s.find("timestamp:1");
         s.replace(at, 11, "timestamp:2");
       },
       "the signature of the trusted comment does not verify", 1},
      {"truncated signature", false, "release",
       [](std::string&, std::string& s) { s.resize(s.size() / 2); },
       "the signature could not be read", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.logs->records.clear();
    update_test::FakeHttp http;
    http.scratch = dir / "downloads";
    update_test::FakeInstaller installer;
    platform::services().http = &http;
    platform::services().installer = &installer;

    std::string content = read_file(package);
    std::string signature = sign(c.signer, c.legacy);
    if (c.tamper) c.tamper(content, signature);
    if (c.tamper && std::string(c.signer) == "release") {
      EXPECT_FALSE(tool_accepts(signature, content)) << "the tool accepts it too";
    }
    const std::string package_url = "https://velmora.com/app/packages/velmora_0.3.0_amd64.deb";
    http.answers["https://velmora.com/app/windows/latest.json"] = {
        200, manifest_json(package_url, base64(signature))};
    http.answers[package_url] = {200, content};

    app::UpdaterSettings settings{"https://velmora.com/app/windows/latest.json", public_key_b64(),
                                  "0.2.4", app::own_platform_keys()};
    update_test::RecordingClock clock;
    clock.max_sleeps = 1;
    std::optional<bool> package_left_at_exit;
    fake.shell.on_exit = [&] {
      package_left_at_exit = std::filesystem::exists(installer.calls.at(0).package);
    };
    app::run_update_loop(clock, [&](bool first) { return app::update_attempt(first, settings); });

    auto lines = fake.logs->lines();
    EXPECT_EQ(http.downloads_made, c.downloads);
    if (c.error == nullptr) {
      ASSERT_EQ(installer.calls.size(), 1u);
      EXPECT_EQ(installer.calls[0].content, content);
      EXPECT_EQ(installer.calls[0].signature_file, signature);
      // The verified package was removed before the process was asked to end.
      EXPECT_EQ(package_left_at_exit, false);
      EXPECT_EQ(lines, std::vector<std::string>{"INFO velmora_desktop: обновление 0.2.4 → 0.3.0"});
      EXPECT_EQ(fake.shell.exit_code, 0);
      EXPECT_TRUE(clock.pauses.empty());
    } else {
      EXPECT_TRUE(installer.calls.empty());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(
          fmt::format("WARN velmora_desktop: проверка обновлений: {}", c.error)))
          << lines[0];
      EXPECT_EQ(clock.pauses, std::vector<long long>{60});
      EXPECT_FALSE(fake.shell.exit_code.has_value());
    }
    fake.shell.exit_code.reset();
    fake.shell.on_exit = nullptr;
    // Nothing downloaded is left behind.
    EXPECT_FALSE(std::filesystem::exists(http.scratch / "download-1"));
  }
}

TEST_F(MinisignInterop, InstallsWithinOneDeferredPeriodOnceHiddenInTheTray) {
  serve_update();
  http.answers[endpoint] = {204, ""};
  std::string signature = base64(sign("release", false));

  update_test::RecordingClock clock;
  clock.on_sleep = [&](std::size_t index, std::chrono::seconds) {
    if (index == 0) {
      // A release appears while the client idles; the window stays visible.
      http.answers[endpoint] = {200, manifest_json(package_url, signature)};
    }
    if (index == 2) fake.shell.minimised = true;  // minimised still counts as visible
    if (index == 4) fake.shell.visible = false;   // closed to the tray during this pause
  };
  app::UpdaterSettings settings{endpoint, public_key_b64(), "0.2.4", app::own_platform_keys()};
  app::run_update_loop(clock, [&](bool first) { return app::update_attempt(first, settings); });

  // 6 h idle, deferred every 10 minutes while visible or minimised, installed
  // by the first attempt after the window went to the tray: the pause in which
  // it was hidden (600 s) is the last one.
  EXPECT_EQ(clock.pauses, (std::vector<long long>{21600, 600, 600, 600, 600}));
  // Nothing was downloaded while the install had to wait.
  EXPECT_EQ(http.downloads_made, 1);
  ASSERT_EQ(installer.calls.size(), 1u);
  EXPECT_EQ(installer.calls[0].launch_args, std::vector<std::string>{"--hidden"});
  EXPECT_EQ(installer.calls[0].content, read_file(package));
  EXPECT_EQ(fake.shell.exit_code, 0);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"INFO velmora_desktop: обновление 0.2.4 → 0.3.0"});
}

TEST_F(MinisignInterop, DefersWhenThePageTurnsBusyDuringTheDownload) {
  serve_update();
  http.answers[endpoint] = {200, manifest_json(package_url, base64(sign("release", true)))};
  http.on_download = [] { app::page_busy = true; };  // a call starts meanwhile

  app::UpdaterSettings settings{endpoint, public_key_b64(), "0.2.4", app::own_platform_keys()};
  auto result = app::update_attempt(true, settings);
  EXPECT_EQ(result.outcome, app::AttemptOutcome::Deferred) << result.error;
  EXPECT_EQ(http.downloads_made, 1);
  EXPECT_TRUE(installer.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(http.scratch / "download-1"));
  EXPECT_TRUE(fake.logs->lines().empty());
}

TEST_F(MinisignInterop, FailedHandOverIsTheAttemptsError) {
  serve_update();
  installer.error = "the installation was refused";
  http.answers[endpoint] = {200, manifest_json(package_url, base64(sign("release", false)))};

  update_test::RecordingClock clock;
  clock.max_sleeps = 2;
  app::UpdaterSettings settings{endpoint, public_key_b64(), "0.2.4", app::own_platform_keys()};
  app::run_update_loop(clock, [&](bool first) { return app::update_attempt(first, settings); });
  // First attempt: visible window, installs anyway (and fails); the second is
  // deferred by the visible window.
  EXPECT_EQ(clock.pauses, (std::vector<long long>{60, 600}));
  ASSERT_EQ(installer.calls.size(), 1u);
  EXPECT_TRUE(installer.calls[0].launch_args.empty());  // the window was shown
  EXPECT_FALSE(fake.shell.exit_code.has_value());
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{
                "INFO velmora_desktop: обновление 0.2.4 → 0.3.0",
                "WARN velmora_desktop: проверка обновлений: the installation was refused"}));
}

// A release the system refused to authorise, or one its installer will never
// install (held, not newer, missing dependencies): neither is downloaded or
// offered again in this run; a refusal is an Info line, a rejection a Warn
// line, each said once.
class RefusedOrRejected : public MinisignInterop,
                          public ::testing::WithParamInterface<platform::InstallReport::Kind> {};

TEST_P(RefusedOrRejected, VersionIsNotOfferedAgainInThisRun) {
  const bool rejected = GetParam() == platform::InstallReport::Kind::Rejected;
  serve_update();
  fake.shell.visible = false;  // hidden in the tray: every attempt may install
  installer.kind = GetParam();
  installer.detail = rejected ? "velmora is held at version 0.2.4" : "Not authorised";
  const std::string signature = base64(sign("release", false));
  http.answers[endpoint] = {200, manifest_json(package_url, signature)};

  update_test::RecordingClock clock;
  clock.max_sleeps = 4;
  clock.on_sleep = [&](std::size_t index, std::chrono::seconds) {
    if (index == 1) {
      // A newer release (the same package bytes, so its signature holds).
      auto manifest = nlohmann::json::parse(manifest_json(package_url, signature));
      manifest["version"] = "0.3.1";
      http.answers[endpoint] = {200, manifest.dump()};
    }
  };
  app::UpdaterSettings settings{endpoint, public_key_b64(), "0.2.4", app::own_platform_keys()};
  app::UpdateRun run;
  app::run_update_loop(clock,
                       [&](bool first) { return app::update_attempt(first, settings, run); });

  // 0.3.0: an idle pause, and 0.3.0 is not fetched or offered again; 0.3.1
  // is, and meets the same answer; then nothing more.
  EXPECT_EQ(clock.pauses, (std::vector<long long>{21600, 21600, 21600, 21600}));
  EXPECT_EQ(http.downloads_made, 2);
  ASSERT_EQ(installer.calls.size(), 2u);
  EXPECT_FALSE(fake.shell.exit_code.has_value());
  auto answer = [&](const char* version) {
    const std::string said =
        fmt::format("обновление {} не установлено: {}; в этом запуске оно больше не предлагается",
                    version, installer.detail);
    return rejected ? "WARN velmora_desktop: проверка обновлений: " + said
                    : "INFO velmora_desktop: " + said;
  };
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{
                "INFO velmora_desktop: обновление 0.2.4 → 0.3.0", answer("0.3.0"),
                "INFO velmora_desktop: обновление 0.2.4 → 0.3.1", answer("0.3.1")}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedOrRejected,
                         ::testing::Values(platform::InstallReport::Kind::Refused,
                                           platform::InstallReport::Kind::Rejected));

// Installed in the first attempt (the user has only just started the client,
// the window is shown): the new program replaces this one as soon as nothing
// is busy, shown as this one is. Installed in a later attempt (from the tray):
// only while the window is hidden in the tray.
TEST_F(MinisignInterop, InstalledUpdateRestartsAsSoonAsTheDeferralRuleAllows) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first attempt" : "later attempt");
    fake.logs->records.clear();
    installer.calls.clear();
    installer.restarts.clear();
    fake.shell.exit_code.reset();
    serve_update();
    fake.shell.visible = first;
    installer.kind = platform::InstallReport::Kind::Installed;
    http.answers[endpoint] = {200, manifest_json(package_url, base64(sign("release", false)))};
    // A call starts while the system installs; a later attempt's window is shown meanwhile.
    installer.on_install = [&] {
      app::page_busy = true;
      fake.shell.visible = true;
    };
    // A later attempt: the loop's first one found nothing, and it waited.
    const std::size_t offset = first ? 0 : 1;
    update_test::RecordingClock clock;
    clock.on_sleep = [&](std::size_t index, std::chrono::seconds) {
      EXPECT_TRUE(installer.restarts.empty()) << index;
      EXPECT_FALSE(fake.shell.exit_code.has_value()) << index;
      if (index == offset) {
        app::page_busy = false;  // the call ends, a download runs
        webview::active_downloads = 1;
      }
      if (index == offset + 1) webview::active_downloads = 0;  // the window is still shown
      if (index == offset + 2) fake.shell.visible = false;     // closed to the tray
    };
    app::UpdaterSettings settings{endpoint, public_key_b64(), "0.2.4", app::own_platform_keys()};
    app::run_update_loop(clock, [&](bool loop_first) {
      if (loop_first && !first) return app::AttemptResult{app::AttemptOutcome::None, {}};
      return app::update_attempt(loop_first, settings);
    });

    ASSERT_EQ(installer.calls.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(installer.calls[0].package));
    EXPECT_EQ(fake.shell.exit_code, 0);
    EXPECT_EQ(fake.logs->lines(),
              std::vector<std::string>{"INFO velmora_desktop: обновление 0.2.4 → 0.3.0"});
    if (first) {
      EXPECT_EQ(clock.pauses, (std::vector<long long>{5, 5}));
      EXPECT_EQ(installer.restarts, std::vector<std::vector<std::string>>{{}});
    } else {
      EXPECT_EQ(clock.pauses, (std::vector<long long>{21600, 5, 5, 5}));
      EXPECT_EQ(installer.restarts, std::vector<std::vector<std::string>>{{"--hidden"}});
    }
  }
}

TEST_F(MinisignInterop, FailedRestartIsTriedAgainLater) {
  serve_update();
  fake.shell.visible = false;
  installer.kind = platform::InstallReport::Kind::Installed;
  installer.restart_error = "fork: no memory";
  http.answers[endpoint] = {200, manifest_json(package_url, base64(sign("release", false)))};
  update_test::RecordingClock clock;
  clock.on_sleep = [&](std::size_t index, std::chrono::seconds) {
    if (index == 1) installer.restart_error.reset();
  };
  app::UpdaterSettings settings{endpoint, public_key_b64(), "0.2.4", app::own_platform_keys()};
  app::run_update_loop(clock, [&](bool first) { return app::update_attempt(first, settings); });
  EXPECT_EQ(clock.pauses, (std::vector<long long>{600, 600}));
  EXPECT_EQ(installer.restarts.size(), 3u);
  EXPECT_EQ(fake.shell.exit_code, 0);
  EXPECT_EQ(fake.logs->lines(), (std::vector<std::string>{
                                    "INFO velmora_desktop: обновление 0.2.4 → 0.3.0",
                                    "WARN velmora_desktop: проверка обновлений: fork: no memory",
                                    "WARN velmora_desktop: проверка обновлений: fork: no memory"}));
}

}  // namespace
}  // namespace velmora
