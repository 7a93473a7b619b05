// Single instance, the running client's side: the lock and the channel come
// from the launcher (or from the same check run here, for a client started
// directly; see platform/unix/instance.hpp), and every launch handed over on
// the channel is read from the main loop and handled.

#include "app/single_instance.hpp"

#include <errno.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/backend.hpp"
#include "platform/handover.hpp"
#include "platform/unix/instance.hpp"

// Last: the X11 headers define macros (Status, None) that clash with names above.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace velmora::gtk {
namespace {

// A peer has this long to send its message; at most this many at a time.
constexpr guint kPeerSeconds = 5;
constexpr std::size_t kMaxPeers = 16;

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

}  // namespace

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

namespace {

void handle(Peer* peer) {
  const std::uint32_t tag = peer->reader.tag();
  const std::string token = peer->reader.token();
  const std::string payload = peer->reader.payload();
  const int fd = release(peer);
  // The second launch's token, so that the window may come to the front for
  // it (as the launcher expects of that launch).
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
    if (!posix::same_user(fd) || channel().peers.size() >= kMaxPeers) {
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

void watch_channel(int listen_fd) {
  channel().listen_fd = listen_fd;
  g_unix_fd_add(listen_fd, G_IO_IN, on_incoming, nullptr);
}

}  // namespace

std::string activation_token() { return posix::activation_token(); }

Status setup_single_instance(const std::vector<std::string>& args, const std::string& token,
                             const std::filesystem::path& fallback_dir) {
  Result<posix::InstancePaths> paths = posix::instance_paths(fallback_dir);
  if (!paths) return fail(paths.error());
  // The launcher's check, when it ran one; else the check here.
  std::optional<posix::InstanceOutcome> outcome = posix::adopt_inherited(*paths);
  if (!outcome) {
    Result<posix::InstanceOutcome> checked = posix::check_instance(args, token, fallback_dir);
    if (!checked) return fail(checked.error());
    outcome = std::move(*checked);
  }
  using Kind = posix::InstanceOutcome::Kind;
  switch (outcome->kind) {
    case Kind::HandedOver:
      std::exit(0);
    case Kind::Failed:
      std::fprintf(stderr, "%s\n", outcome->message.c_str());
      std::exit(1);
    case Kind::Alongside:
      return Status::success();
    case Kind::First:
      break;
  }
  channel().lock_fd = outcome->lock_fd;  // held for the life of the process
  if (outcome->listen_fd < 0) {
    Result<int> listening = posix::open_channel(paths->channel);
    if (!listening) return fail(listening.error());
    outcome->listen_fd = *listening;
  }
  watch_channel(outcome->listen_fd);
  return Status::success();
}

}  // namespace velmora::gtk
