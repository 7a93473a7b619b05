#include "platform/unix/instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "app/instance_check.hpp"
#include "app/single_instance.hpp"
#include "platform/handover.hpp"
#include "platform/text.hpp"
#include "velmora/config.hpp"

namespace velmora::posix {
namespace {

using Clock = std::chrono::steady_clock;

// How long a later launch waits for the running client to handle its launch
// (a client still starting reads it once its event loop runs).
constexpr auto kHandledWait = std::chrono::seconds(60);
// The launcher's word for "start beside the running client".
constexpr const char* kAlongside = "alongside";

std::string error_text(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

// A folder of this user's that nobody else may enter (as the runtime
// directory must be): anything else is not used for the lock and the channel.
bool is_private_directory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0777) == 0700;
}

// mkdir -p with mode 0700 for the folders it creates.
bool make_directories(const std::filesystem::path& dir) {
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_directories(dir.parent_path())) {
    return false;
  }
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return fail(text + ": the path is too long for a socket");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Hands the message to the client listening at `address` and waits until it
// has handled it. Only its acknowledgement counts: a connection that ends
// without one (a client that is ending, or one that dropped the launch) did
// not take the launch; one that stays open and silent for kHandledWait may
// still act on it later (NoAnswer).
app::HandOverResult hand_over(const sockaddr_un& address, const std::string& message) {
  using app::HandOverResult;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOverResult::NobodyListens;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !same_user(fd)) {
    ::close(fd);
    return HandOverResult::NobodyListens;
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  HandOverResult result = HandOverResult::NotTaken;
  const auto deadline = Clock::now() + kHandledWait;
  while (sent == message.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result = HandOverResult::NoAnswer;
      break;
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline check above decides
    char ack = 0;
    const ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && ack == platform::kHandOverAck) result = HandOverResult::Delivered;
    break;  // the acknowledgement, or the running client closed the channel
  }
  ::close(fd);
  return result;
}

bool set_close_on_exec(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) == 0;
}

// What the launcher passed; read once at the client's start.
struct LauncherHandOff {
  bool alongside = false;
  int lock_fd = -1, listen_fd = -1;
  std::filesystem::path launcher;
};

LauncherHandOff& hand_off() {
  static LauncherHandOff instance;
  return instance;
}

std::optional<int> parse_fd(std::string_view text) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 3) return std::nullopt;
  return value;
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat open_file {
  }, named{};
  return ::fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) &&
         ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

bool listens_on(int fd, const std::filesystem::path& channel) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return false;
  }
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX) {
    return false;
  }
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  if (length <= offset) return false;
  const std::string bound(address.sun_path, ::strnlen(address.sun_path, length - offset));
  return bound == channel.string();
}

}  // namespace

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::getuid();
}

std::filesystem::path config_dir() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] != 0) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != 0) {
    base = std::filesystem::path(home) / ".config";
  } else {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
      return {};
    }
    base = std::filesystem::path(found->pw_dir) / ".config";
  }
  return base / config::kIdentifier;
}

Result<InstancePaths> instance_paths(const std::filesystem::path& fallback_dir) {
  std::filesystem::path directory;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && is_private_directory(runtime)) {
    directory = runtime;
  } else if (fallback_dir.empty()) {
    return fail("neither a runtime nor a configuration directory is known");
  } else if (!make_directories(fallback_dir)) {
    return fail(error_text(fallback_dir.string(), errno));
  } else {
    directory = fallback_dir;
  }
  const std::string identifier(config::kIdentifier);
  return InstancePaths{directory / (identifier + std::string(app::kInstanceLockSuffix)),
                       directory / (identifier + std::string(app::kHandOverChannelSuffix))};
}

std::string activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && platform::is_activation_token(value)) return value;
  }
  return {};
}

std::string working_directory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd || !text::is_valid(cwd.get())) return {};
  return cwd.get();
}

Result<int> open_channel(const std::filesystem::path& channel) {
  Result<sockaddr_un> address = socket_address(channel);
  if (!address) return fail(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error_text("socket", errno));
  // A socket file left by an earlier client: only the holder of the lock
  // gets here, so nobody else listens on it.
  if (::unlink(channel.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    ::close(fd);
    return fail(error_text(channel.string(), code));
  }
  const mode_t mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int code = bound != 0 ? bind_error : errno;
    ::close(fd);
    return fail(error_text(channel.string(), code));
  }
  return fd;
}

Result<InstanceOutcome> check_instance(const std::vector<std::string>& args,
                                       const std::string& token,
                                       const std::filesystem::path& fallback_dir) {
  Result<InstancePaths> paths = instance_paths(fallback_dir);
  if (!paths) return fail(paths.error());

  const int lock_fd = ::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(error_text(paths->lock.string(), errno));

  Result<sockaddr_un> address = socket_address(paths->channel);
  std::string message;
  app::InstanceCheck check(Clock::now());
  const std::string product(config::kProductName);
  while (true) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      InstanceOutcome first;
      first.kind = InstanceOutcome::Kind::First;
      first.lock_fd = lock_fd;
      Result<int> listening = open_channel(paths->channel);
      if (!listening) {
        // The lock stays held: later launches wait for the channel, then
        // start beside this one, as with a client that never opened it.
        return fail(listening.error());
      }
      first.listen_fd = *listening;
      return first;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int code = errno;
      ::close(lock_fd);
      return fail(error_text(paths->lock.string(), code));
    }
    // Another client runs: hand the launch over to it.
    app::InstanceVerdict verdict = app::InstanceVerdict::TryAgain;
    if (address && check.hand_over_due(Clock::now())) {
      if (message.empty()) {
        message = platform::hand_over_message(app::kHandOverTag, token,
                                              app::launch_payload(working_directory(), args));
      }
      verdict = check.after_hand_over(hand_over(*address, message), Clock::now());
    } else {
      verdict = check.after_wait(Clock::now());
    }
    InstanceOutcome outcome;
    switch (verdict) {
      case app::InstanceVerdict::TryAgain:
        std::this_thread::sleep_for(app::InstanceCheck::kRetry);
        continue;
      case app::InstanceVerdict::HandedOver:
        outcome.kind = InstanceOutcome::Kind::HandedOver;
        // A launch that asked the client to quit waits (bounded) for it to
        // end: its lock comes free with the process. Taken here, it is let
        // go again at once below.
        if (app::asks_to_quit(args)) {
          const auto deadline = Clock::now() + app::kQuitWait;
          while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(app::InstanceCheck::kRetry);
          }
        }
        break;
      case app::InstanceVerdict::Unanswered:
        outcome.kind = InstanceOutcome::Kind::Failed;
        outcome.message = product + ": запуск передан, но работающий клиент не ответил за " +
                          std::to_string(kHandledWait.count()) + " с";
        break;
      case app::InstanceVerdict::Refused:
        outcome.kind = InstanceOutcome::Kind::Failed;
        outcome.message =
            product + ": запуск не передан: работающий клиент не принял его и не завершился";
        break;
      case app::InstanceVerdict::RunAlongside:
        outcome.kind = InstanceOutcome::Kind::Alongside;
        break;
    }
    ::close(lock_fd);
    return outcome;
  }
}

bool pass_to_client(const std::filesystem::path& launcher, const InstanceOutcome* outcome) {
  if (launcher.is_absolute()) {
    if (::setenv(kLauncherVariable, launcher.c_str(), 1) != 0) return false;
  } else {
    ::unsetenv(kLauncherVariable);
  }
  if (outcome == nullptr) {
    ::unsetenv(kInstanceFdsVariable);
    return true;
  }
  if (outcome->kind == InstanceOutcome::Kind::Alongside) {
    return ::setenv(kInstanceFdsVariable, kAlongside, 1) == 0;
  }
  if (outcome->kind != InstanceOutcome::Kind::First || outcome->lock_fd < 0 ||
      outcome->listen_fd < 0) {
    return false;
  }
  if (!set_close_on_exec(outcome->lock_fd, false) ||
      !set_close_on_exec(outcome->listen_fd, false)) {
    return false;
  }
  const std::string fds =
      std::to_string(outcome->lock_fd) + "," + std::to_string(outcome->listen_fd);
  return ::setenv(kInstanceFdsVariable, fds.c_str(), 1) == 0;
}

void take_launcher_hand_off() {
  auto& passed = hand_off();
  if (const char* fds = std::getenv(kInstanceFdsVariable)) {
    const std::string_view text(fds);
    passed.alongside = text == kAlongside;
    const auto comma = text.find(',');
    if (comma != std::string_view::npos) {
      const auto lock = parse_fd(text.substr(0, comma));
      const auto listen = parse_fd(text.substr(comma + 1));
      // Only descriptors this process really has; at once close-on-exec, so
      // that none of them reaches a child, adopted or not (what is not
      // adopted is closed later).
      if (lock && listen && *lock != *listen) {
        if (set_close_on_exec(*lock, true)) passed.lock_fd = *lock;
        if (set_close_on_exec(*listen, true)) passed.listen_fd = *listen;
      }
    }
  }
  if (const char* launcher = std::getenv(kLauncherVariable); launcher != nullptr) {
    const std::filesystem::path path(launcher);
    if (path.is_absolute()) passed.launcher = path;
  }
  ::unsetenv(kInstanceFdsVariable);
  ::unsetenv(kLauncherVariable);
}

std::optional<InstanceOutcome> adopt_inherited(const InstancePaths& paths) {
  auto& passed = hand_off();
  if (std::exchange(passed.alongside, false)) {
    InstanceOutcome alongside;
    alongside.kind = InstanceOutcome::Kind::Alongside;
    return alongside;
  }
  const int lock_fd = std::exchange(passed.lock_fd, -1);
  const int listen_fd = std::exchange(passed.listen_fd, -1);
  // Only the open lock file itself (the launcher's lock is on its open file
  // description, so taking it again here succeeds only on that one) counts.
  // What is not adopted is closed: a stray copy of the lock would keep later
  // launches waiting for a lock that nobody means to hold.
  auto close_passed = [](int fd) {
    if (fd >= 0) ::close(fd);
  };
  if (lock_fd < 0 || !same_file(lock_fd, paths.lock) || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close_passed(lock_fd);
    close_passed(listen_fd);
    return std::nullopt;
  }
  InstanceOutcome first;
  first.kind = InstanceOutcome::Kind::First;
  first.lock_fd = lock_fd;
  if (listen_fd >= 0 && listens_on(listen_fd, paths.channel)) {
    const int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags >= 0 && ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) == 0) {
      first.listen_fd = listen_fd;
    }
  }
  if (first.listen_fd < 0) close_passed(listen_fd);
  return first;
}

Result<std::filesystem::path> launcher_executable() {
  if (!hand_off().launcher.empty()) return hand_off().launcher;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("the executable's path is unknown: " + error.message());
  std::string path = target.string();
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted) &&
      !std::filesystem::exists(target, error)) {
    path.resize(path.size() - deleted.size());
  }
  return std::filesystem::path(path);
}

}  // namespace velmora::posix
