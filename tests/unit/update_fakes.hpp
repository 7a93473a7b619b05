// Test doubles of the updater's seams (http client, package installer) and
// a clock that records the update loop's pauses instead of sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/update.hpp"
#include "platform/seams.hpp"

namespace velmora::update_test {

using platform::DownloadedFile;
using platform::DownloadResult;
using platform::HttpRequest;
using platform::HttpResponse;

// One canned reply: a status and body, or, when error is set, a transfer failure that reaches the
// caller in place of any status.
struct Answer {
  Answer() = default;
  // Lets answer tables be written as {status, body} or {status, body, error}.
  Answer(int s, std::string b, std::optional<std::string> e = std::nullopt)
      : status(s), body(std::move(b)), error(std::move(e)) {}
  int status = 200;
  std::string body;
  std::optional<std::string> error;  // the transfer itself fails
};

// Answers from a table keyed by address; unknown addresses get 404.
struct FakeHttp : platform::HttpClient {
  // Each 2xx download gets a fresh numbered directory below it, download-1, download-2 and so on,
  // so files from different downloads never share one.
  std::filesystem::path scratch;  // downloads go into directories below it
  std::map<std::string, Answer> answers;
  // Every request is recorded, including those with no answer and those that fail.
  std::vector<HttpRequest> requests;
  std::vector<std::string> file_names;
  // Runs after the request and file name are recorded and before the answer is applied, so a test
  // can change state in the middle of a download.
  std::function<void()> on_download;  // runs while "downloading"
  int downloads_made = 0;

  Answer answer_for(const HttpRequest& request) {
    requests.push_back(request);
    auto it = answers.find(request.url);
    // The answer is returned by value, so editing answers later does not change a reply already
    // given.
    return it == answers.end() ? Answer{404, "not found", std::nullopt} : it->second;
  }

  Result<HttpResponse> get(const HttpRequest& request) override {
    Answer a = answer_for(request);
    if (a.error) return fail(*a.error);
    return HttpResponse{a.status, a.body};
  }

  Result<DownloadResult> download(const HttpRequest& request,
                                  const std::string& file_name) override {
    Answer a = answer_for(request);
    // The file name is recorded even when the transfer then fails.
    file_names.push_back(file_name);
    if (on_download) on_download();
    if (a.error) return fail(*a.error);
    DownloadResult result;
    result.status = a.status;
    // Only a 2xx status writes a file. For any other status result.file stays empty and the caller
    // sees just the status, e.g. 404 and no file.
    if (a.status >= 200 && a.status <= 299) {
      // The counter rises only for 2xx downloads, so the directory numbers count those alone.
      auto dir = scratch / ("download-" + std::to_string(++downloads_made));
      std::filesystem::create_directories(dir);
      // The body is written to the path of the handle that file_in_private_dir returns for the
      // target inside the new directory.
      auto file = platform::file_in_private_dir(dir, dir / file_name);
      std::ofstream(file->path(), std::ios::binary) << a.body;
      result.file = std::move(file);
    }
    return result;
  }

  // The recorded addresses in request order, for comparing against an expected sequence.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.url);
    return out;
  }
};

struct FakeInstaller : platform::PackageInstaller {
  struct Call {
    std::filesystem::path package;
    std::string content;  // the package file's bytes at hand-over
    std::vector<std::string> launch_args;
    std::string signature_file;  // the signature file beside the package
  };
  std::vector<Call> calls;
  std::optional<std::string> error;
  // What a successful install reports, with the refusal's detail.
  platform::InstallReport::Kind kind = platform::InstallReport::Kind::HandedOver;
  std::string detail;
  std::function<void()> on_install;  // runs while "installing"
  std::vector<std::vector<std::string>> restarts;
  std::optional<std::string> restart_error;

  Result<platform::InstallReport> install(const std::filesystem::path& package,
                                          const std::vector<std::string>& launch_args) override {
    // Package and signature are read when install is called, so a call keeps the bytes as handed
    // over even if the files change later. A missing signature file gives an empty string.
    std::ifstream in(package, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signature is looked for at the package path with ".minisig" appended.
    std::ifstream sig(package.string() + ".minisig", std::ios::binary);
    std::string signature((std::istreambuf_iterator<char>(sig)), std::istreambuf_iterator<char>());
    calls.push_back({package, content, launch_args, signature});
    if (on_install) on_install();
    // The call is recorded and on_install runs before any set error is returned, so failed
    // installs still show up in calls.
    if (error) return fail(*error);
    return platform::InstallReport{kind, detail};
  }

  Status restart_after_exit(const std::vector<std::string>& launch_args) override {
    // The arguments are recorded even when the restart then fails.
    restarts.push_back(launch_args);
    if (restart_error) return fail(*restart_error);
    return {};
  }
};

// Records each pause; `on_sleep` may change the world between attempts; the
// loop ends after `max_sleeps` pauses.
struct RecordingClock : app::UpdateClock {
  std::vector<long long> pauses;
  std::size_t max_sleeps = 16;
  std::function<void(std::size_t index, std::chrono::seconds pause)> on_sleep;
  // Returns false on the pause that reaches max_sleeps, which ends the loop; with the default of
  // 16, the sixteenth pause returns false. on_sleep receives the pause's index counted from 0.
  bool sleep_for(std::chrono::seconds duration) override {
    pauses.push_back(duration.count());
    if (on_sleep) on_sleep(pauses.size() - 1, duration);
    return pauses.size() < max_sleeps;
  }
};

// Standard Base64 (with padding) of a byte string.
inline std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each whole group of three bytes forms a 24-bit value, which gives four characters of 6 bits
  // each, taken from the top down.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One leftover byte gives two characters and "==", e.g. "M" becomes "TQ==". Two leftover bytes
  // give three characters and "=", e.g. "Ma" becomes "TWE=".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velmora::update_test
