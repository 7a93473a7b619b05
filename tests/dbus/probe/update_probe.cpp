// The update thread's work in a process of its own, for the PackageKit test:
// one update attempt whose manifest and package come from a directory (the
// https side is tested end to end), verified with the given public key and
// handed to the real PackageKit installer on the system bus. The window is
// taken as hidden in the tray.
//
//   velmora_update_probe DIR PUBLIC_KEY_B64 INSTALLED_EXE RUNNING_EXE
//                        [PATIENCE_SECONDS [ATTEMPTS [HELPER PKEXEC PKCHECK]]]
//
// DIR holds latest.json and the packages it names (by their last path
// segment). The loop runs up to ATTEMPTS attempts (1 by default) with a
// PackageKit time limit of PATIENCE_SECONDS (an hour by default), through
// the install helper HELPER run by PKEXEC, once PKCHECK allowed it, when
// these are given (else through PackageKit). Each download is printed as
// "download NAME". Exit 0
// after the installed client was asked to start, 3 otherwise (the loop's
// pauses are printed as "pause N"). After asking, the probe stays for another
// second and prints "exiting at T" (T: CLOCK_MONOTONIC seconds) just before
// it ends, so that a start that did not wait for the end is seen to come
// before T.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/update.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/seams.hpp"

namespace {

using namespace velmora;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Kept : public platform::DownloadedFile {
 public:
  explicit Kept(std::filesystem::path p) : path_(std::move(p)) {}
  const std::filesystem::path& path() const override { return path_; }

 private:
  std::filesystem::path path_;
};

class DirectoryHttp : public platform::HttpClient {
 public:
  explicit DirectoryHttp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<platform::HttpResponse> get(const platform::HttpRequest& request) override {
    auto file = dir_ / name_of(request.url);
    if (!std::filesystem::exists(file)) return platform::HttpResponse{404, ""};
    return platform::HttpResponse{200, read(file)};
  }
  Result<platform::DownloadResult> download(const platform::HttpRequest& request,
                                            const std::string&) override {
    auto file = dir_ / name_of(request.url);
    std::printf("download %s\n", name_of(request.url).c_str());
    std::fflush(stdout);
    platform::DownloadResult result;
    result.status = std::filesystem::exists(file) ? 200 : 404;
    if (result.status == 200) result.file = std::make_unique<Kept>(file);
    return result;
  }

 private:
  static std::string name_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }
  std::filesystem::path dir_;
};

struct PrintingClock : app::UpdateClock {
  int attempts_left = 1;
  bool sleep_for(std::chrono::seconds pause) override {
    std::printf("pause %lld\n", static_cast<long long>(pause.count()));
    std::fflush(stdout);
    return --attempts_left > 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 10 || argc == 8 || argc == 9) {
    std::fprintf(
        stderr,
        "usage: %s DIR PUBLIC_KEY_B64 INSTALLED_EXE RUNNING_EXE [PATIENCE [ATTEMPTS [HELPER "
        "PKEXEC PKCHECK]]]\n",
        argv[0]);
    return 2;
  }
  const auto patience = argc > 5 ? std::chrono::seconds(std::atoi(argv[5])) : std::chrono::hours(1);
  PrintingClock clock;
  if (argc > 6) clock.attempts_left = std::atoi(argv[6]);
  DirectoryHttp http(argv[1]);
  gtk::InstallHelper helper;  // none: PackageKit
  if (argc > 9) helper = {argv[7], argv[8], argv[9]};
  auto installer = gtk::make_package_installer(argv[3], argv[4], helper, patience);
  platform::services().http = &http;
  platform::services().installer = installer.get();
  app::UpdaterSettings settings{"https://velmora.com/app/windows/latest.json", argv[2], "0.2.4",
                                app::own_platform_keys()};
  bool installed = false;
  app::UpdateRun run;
  app::run_update_loop(clock, [&](bool first) {
    auto result = app::update_attempt(first, settings, run);
    installed = result.outcome == app::AttemptOutcome::RestartPending;
    return result;
  });
  platform::services() = platform::Services{};
  if (!installed) return 3;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("exiting at %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
  std::fflush(stdout);
  return 0;
}
