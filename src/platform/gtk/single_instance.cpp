// Single instance: an exclusive lock (flock) on <identifier>-sim marks the
// running client, and a Unix-domain stream socket <identifier>-siw beside it
// is the channel through which a second launch hands its launch over. Both
// live in $XDG_RUNTIME_DIR, or in the configuration directory when there is
// none. The system drops the lock with the process, so a client that crashed
// never blocks the next start; its socket file is replaced.

#include "app/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/gtk/backend.hpp"
#include "platform/handover.hpp"
#include "platform/text.hpp"
#include "velmora/config.hpp"

// Last: the X11 headers define macros (Status, None) that clash with names above.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace velmora::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// A running client takes its lock and opens its channel one step after the
// other; a launch that finds the lock taken waits this long for the channel.
constexpr auto kChannelWait = std::chrono::seconds(3);
constexpr auto kChannelRetry = std::chrono::milliseconds(20);
// How long a second launch waits for the running client to handle its launch
// (a client still starting reads it once its event loop runs).
constexpr auto kHandledWait = std::chrono::seconds(60);
// A launch the running client did not take (it is ending, or dropped the
// connection) waits this long for the lock, trying the channel again now
// and then, before it gives up.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kHandOverRetry = std::chrono::seconds(1);
// A peer has this long to send its message; at most this many at a time.
constexpr guint kPeerSeconds = 5;
constexpr std::size_t kMaxPeers = 16;

std::string error_text(const std::string& what, int code) { return what + ": " + g_strerror(code); }

Result<std::filesystem::path> instance_directory(const std::filesystem::path& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return std::filesystem::path(runtime);
  }
  if (fallback.empty()) return fail("neither a runtime nor a configuration directory is known");
  if (g_mkdir_with_parents(fallback.c_str(), 0700) != 0) {
    return fail(error_text(fallback.string(), errno));
  }
  return fallback;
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

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::getuid();
}

// The working directory as the payload carries it: empty when it cannot be
// read or is not UTF-8.
std::string working_directory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd || !text::is_valid(cwd.get())) return {};
  return cwd.get();
}

// ------------------------------------------------------- second launch ---

enum class HandOver { Delivered, NobodyListens, NotTaken, NoAnswer };

// Hands the message to the client listening at `address` and waits until it
// has handled it. Only its acknowledgement counts: a connection that ends
// without one (a client that is ending, or one that dropped the launch) did
// not take the launch; one that stays open and silent for kHandledWait may
// still act on it later (NoAnswer).
HandOver hand_over(const sockaddr_un& address, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NobodyListens;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !same_user(fd)) {
    ::close(fd);
    return HandOver::NobodyListens;
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  HandOver result = HandOver::NotTaken;
  const auto deadline = Clock::now() + kHandledWait;
  while (sent == message.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result = HandOver::NoAnswer;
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
    if (n == 1 && ack == platform::kHandOverAck) result = HandOver::Delivered;
    break;  // the acknowledgement, or the running client closed the channel
  }
  ::close(fd);
  return result;
}

// ------------------------------------------------------ running client ---

struct Peer {
  int fd = -1;
  guint io = 0, timer = 0;
  platform::HandOverReader reader{app::kHandOverTag};
};

struct Channel {
  int lock_fd = -1;
  int listen_fd = -1;
  std::map<int, std::unique_ptr<Peer>> peers;
};

Channel& channel() {
  static Channel instance;  // lives as long as the process: the lock with it
  return instance;
}

// Stops watching the peer; returns its socket, still open.
int release(Peer* peer) {
  const int fd = peer->fd;
  if (peer->io != 0) g_source_remove(peer->io);
  if (peer->timer != 0) g_source_remove(peer->timer);
  channel().peers.erase(fd);  // destroys *peer
  return fd;
}

void drop(Peer* peer) { ::close(release(peer)); }

// The desktop's activation token of the second launch, so that the window
// may come to the front for it (as the launcher expects of that launch).
void begin_activation(const std::string& token) {
  GdkDisplay* display = gdk_display_get_default();
  if (token.empty() || display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#endif
}

void end_activation(const std::string& token) {
  GdkDisplay* display = gdk_display_get_default();
  if (token.empty() || display == nullptr) return;
  gdk_display_notify_startup_complete(display, token.c_str());
}

void handle(Peer* peer) {
  const std::uint32_t tag = peer->reader.tag();
  const std::string token = peer->reader.token();
  const std::string payload = peer->reader.payload();
  const int fd = release(peer);
  begin_activation(token);
  app::receive_hand_over(tag, payload);
  end_activation(token);
  const char ack = platform::kHandOverAck;
  (void)::send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

gboolean on_peer_readable(gint fd, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  char buffer[4096];
  auto state = platform::HandOverReader::State::NeedMore;
  while (state == platform::HandOverReader::State::NeedMore) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // gone half-way, or failed
    state = peer->reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  peer->io = 0;  // this source ends with the return below
  if (state == platform::HandOverReader::State::Complete) {
    handle(peer);
  } else {
    drop(peer);  // another tag, a message over the limits, or an incomplete one
  }
  return G_SOURCE_REMOVE;
}

gboolean on_peer_timeout(gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  peer->timer = 0;
  drop(peer);
  return G_SOURCE_REMOVE;
}

gboolean on_incoming(gint listen_fd, GIOCondition, gpointer) {
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    if (!same_user(fd) || channel().peers.size() >= kMaxPeers) {
      ::close(fd);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    peer->io = g_unix_fd_add(fd, G_IO_IN, on_peer_readable, peer.get());
    peer->timer = g_timeout_add_seconds(kPeerSeconds, on_peer_timeout, peer.get());
    channel().peers[fd] = std::move(peer);
  }
  return G_SOURCE_CONTINUE;
}

Status open_channel(const std::filesystem::path& socket_path) {
  Result<sockaddr_un> address = socket_address(socket_path);
  if (!address) return fail(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error_text("socket", errno));
  // A socket file left by an earlier client: only the holder of the lock
  // gets here, so nobody else listens on it.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    ::close(fd);
    return fail(error_text(socket_path.string(), code));
  }
  const mode_t mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int code = bound != 0 ? bind_error : errno;
    ::close(fd);
    return fail(error_text(socket_path.string(), code));
  }
  channel().listen_fd = fd;
  g_unix_fd_add(fd, G_IO_IN, on_incoming, nullptr);
  return Status::success();
}

}  // namespace

std::string activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && platform::is_activation_token(value)) return value;
  }
  return {};
}

Status setup_single_instance(const std::vector<std::string>& args, const std::string& token,
                             const std::filesystem::path& fallback_dir) {
  Result<std::filesystem::path> directory = instance_directory(fallback_dir);
  if (!directory) return fail(directory.error());
  const std::string identifier(config::kIdentifier);
  const std::filesystem::path lock_path =
      *directory / (identifier + std::string(app::kInstanceLockSuffix));
  const std::filesystem::path socket_path =
      *directory / (identifier + std::string(app::kHandOverChannelSuffix));

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(error_text(lock_path.string(), errno));

  Result<sockaddr_un> address = socket_address(socket_path);
  std::string message;
  auto deadline = Clock::now() + kChannelWait;
  bool not_taken = false;  // a running client saw the launch and did not take it
  auto next_hand_over = Clock::now();
  while (true) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      channel().lock_fd = lock_fd;  // held for the life of the process
      return open_channel(socket_path);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int code = errno;
      ::close(lock_fd);
      return fail(error_text(lock_path.string(), code));
    }
    // Another client runs: hand the launch over to it and end.
    if (address && Clock::now() >= next_hand_over) {
      if (message.empty()) {
        message = platform::hand_over_message(app::kHandOverTag, token,
                                              app::launch_payload(working_directory(), args));
      }
      const HandOver result = hand_over(*address, message);
      if (result == HandOver::Delivered) std::exit(0);
      if (result == HandOver::NoAnswer) {
        // Sending it again could act on it twice; starting beside the
        // running client would break the one-client rule.
        std::fprintf(stderr, "%s: запуск передан, но работающий клиент не ответил за %lld с\n",
                     std::string(config::kProductName).c_str(),
                     static_cast<long long>(kHandledWait.count()));
        std::exit(1);
      }
      if (result == HandOver::NotTaken) {
        // It is ending (then its lock comes free soon) or busy with other
        // launches: wait for either, and try it again now and then.
        if (!not_taken) deadline = Clock::now() + kLockWait;
        not_taken = true;
        next_hand_over = Clock::now() + kHandOverRetry;
      }
    }
    if (Clock::now() >= deadline) {
      if (not_taken) {
        // Starting a second client beside one that still runs would break
        // the one-client rule; ending quietly would lose the launch.
        std::fprintf(stderr,
                     "%s: запуск не передан: работающий клиент не принял его и не завершился\n",
                     std::string(config::kProductName).c_str());
        std::exit(1);
      }
      // Nobody answers (the running client is still starting, or already
      // ending): this process carries on as a client of its own.
      ::close(lock_fd);
      return Status::success();
    }
    std::this_thread::sleep_for(kChannelRetry);
  }
}

}  // namespace velmora::gtk
