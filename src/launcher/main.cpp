// The program users start (`velmora`). It links nothing but the C and C++
// runtimes: a launch that finds a client running hands itself over and ends
// without loading the toolkit or the web engine, and without touching any
// file but the lock and the channel. The first launch execs the client with
// the lock and the listening channel still open, so that no later launch
// finds the lock taken and nobody listening.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/single_instance.hpp"
#include "platform/unix/instance.hpp"
#include "velmora/config.hpp"

namespace {

using namespace velmora;

// The client program: beside the launcher (the build tree), else in the
// installed folder found from the launcher's own (bin/ and libexec/velmora/
// of one prefix).
std::filesystem::path client_program(const std::filesystem::path& launcher) {
  const std::filesystem::path folder = launcher.parent_path();
  const std::filesystem::path candidates[] = {
      folder / VELMORA_CLIENT_NAME,
      (folder / VELMORA_CLIENT_FROM_BIN / VELMORA_CLIENT_NAME).lexically_normal(),
  };
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return candidates[1];
}

[[noreturn]] void run_client(const std::filesystem::path& launcher, char** argv) {
  const std::filesystem::path client = client_program(launcher);
  ::execv(client.c_str(), argv);
  const int code = errno;
  std::fprintf(stderr, "%s: %s: %s\n", std::string(config::kProductName).c_str(), client.c_str(),
               std::strerror(code));
  std::exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return 2;
  const std::vector<std::string> args(argv, argv + argc);
  Result<std::filesystem::path> launcher = posix::launcher_executable();
  if (!launcher) {
    std::fprintf(stderr, "%s: %s\n", std::string(config::kProductName).c_str(),
                 launcher.error().c_str());
    return 127;
  }

  Result<posix::InstanceOutcome> outcome =
      posix::check_instance(args, posix::activation_token(), posix::config_dir());
  // "--quit" asks a running client to quit: handed over above (and waited
  // for), or there is none. It never starts one.
  const bool quit = app::asks_to_quit(args);
  if (quit && (!outcome || outcome->kind != posix::InstanceOutcome::Kind::Failed)) return 0;
  if (!outcome) {
    // No lock or channel here: the client tries for itself and says why in its log.
    (void)posix::pass_to_client(*launcher, nullptr);
    run_client(*launcher, argv);
  }
  using Kind = posix::InstanceOutcome::Kind;
  switch (outcome->kind) {
    case Kind::HandedOver:
      return 0;
    case Kind::Failed:
      std::fprintf(stderr, "%s\n", outcome->message.c_str());
      return 1;
    case Kind::Alongside:
    case Kind::First:
      if (!posix::pass_to_client(*launcher, &*outcome)) {
        std::fprintf(stderr, "%s: the lock cannot be passed to the client: %s\n",
                     std::string(config::kProductName).c_str(), std::strerror(errno));
        return 1;
      }
      run_client(*launcher, argv);
  }
  return 1;
}
