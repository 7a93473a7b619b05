// The updater's https client: libsoup (the HTTP stack the engine already
// loads), https only (also across redirects, which are followed here, at most
// five), through the system's proxy as the page goes (the desktop's proxy
// settings, else https_proxy and no_proxy), a time limit on the whole
// transfer, a size cap on every body, downloads streamed into a file in a new
// private temporary directory that is removed unless the body arrived whole.
// Each transfer has a session of its own, made and used on the calling
// thread; a watchdog cancels it when its time is up, whatever it is waiting
// for.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/url/url.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {
namespace {

constexpr int kMaxRedirects = 5;
constexpr gsize kChunk = 64 * 1024;

// Where a transfer's body goes: a string or a file, at most `cap` bytes.
struct Sink {
  std::size_t cap = 0;
  std::size_t received = 0;
  bool over_cap = false;
  std::string* text = nullptr;
  int fd = -1;
  bool write_failed = false;
  int write_error = 0;
};

// Takes one chunk of the body; false stops the transfer.
bool on_body(Sink& sink, const char* data, std::size_t bytes) {
  if (bytes > sink.cap - sink.received) {
    sink.over_cap = true;
    return false;
  }
  sink.received += bytes;
  if (sink.text) {
    sink.text->append(data, bytes);
    return true;
  }
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(sink.fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink.write_failed = true;
      sink.write_error = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Cancels `cancellable` at `deadline` unless it is gone first: a transfer's
// time limit holds for the whole transfer, also while a read waits.
class Watchdog {
 public:
  Watchdog(std::chrono::steady_clock::time_point deadline, GCancellable* cancellable)
      : thread_([this, deadline, cancellable] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

std::string message_of(const ErrorHolder& error) {
  return error.error != nullptr ? error.error->message : "unknown error";
}

// Runs one GET into `sink`; answers the final status.
Result<int> transfer(const platform::HttpRequest& request, Sink& sink) {
  auto address = url::Url::parse(request.url);
  if (!address || address->scheme() != "https") {
    return fail(fmt::format("only https addresses are requested, not {}", request.url));
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  const auto timeout_seconds = static_cast<guint>(std::max<long long>(1, request.timeout.count()));
  const std::string user_agent = fmt::format("{}/{}", config::kProductName, config::kVersion);
  GPtr<SoupSession> session(
      soup_session_new_with_options("user-agent", user_agent.c_str(), "timeout", timeout_seconds,
                                    "idle-timeout", timeout_seconds, nullptr));
  GPtr<GCancellable> cancellable(g_cancellable_new());
  const Watchdog watchdog(deadline, cancellable.get());
  const auto too_large = [&] {
    return fail(fmt::format("the response from {} is larger than {} bytes", request.url,
                            request.max_bytes));
  };
  // A transfer that breaks off after the deadline ran out (the session's own
  // timeout or a slow trickle) says so; any other break-off gives its reason.
  const auto timed_out = [&] {
    return fail(
        fmt::format("{}: no complete answer within {} s", request.url, request.timeout.count()));
  };
  const auto broken_off = [&](const ErrorHolder& error) {
    if (Clock::now() >= deadline) return timed_out();
    return fail(fmt::format("{}: {}", request.url, message_of(error)));
  };

  for (int redirects = 0;; ++redirects) {
    GPtr<SoupMessage> message(soup_message_new("GET", address->href().c_str()));
    if (!message) return fail(fmt::format("{}: not a valid address", address->href()));
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Accept",
                                 request.accept.c_str());
    ErrorHolder sent;
    GPtr<GInputStream> body(
        soup_session_send(session.get(), message.get(), cancellable.get(), sent.out()));
    if (!body) return broken_off(sent);
    const int status = static_cast<int>(soup_message_get_status(message.get()));
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());

    if (SOUP_STATUS_IS_REDIRECTION(status) && status != SOUP_STATUS_NOT_MODIFIED) {
      const char* location = soup_message_headers_get_one(headers, "Location");
      if (location != nullptr) {
        g_input_stream_close(body.get(), cancellable.get(), nullptr);
        auto next = url::Url::parse(location, &*address);
        if (!next || next->scheme() != "https") {
          return fail(fmt::format("{}: redirected to an address that is not https: {}", request.url,
                                  location));
        }
        if (redirects + 1 > kMaxRedirects) {
          return fail(fmt::format("{}: more than {} redirects", request.url, kMaxRedirects));
        }
        address = std::move(next);
        continue;
      }
    }

    const goffset length = soup_message_headers_get_content_length(headers);
    if (length > 0 && static_cast<std::uint64_t>(length) > sink.cap) return too_large();
    auto chunk = std::make_unique<char[]>(kChunk);
    for (;;) {
      if (Clock::now() >= deadline) return timed_out();
      ErrorHolder read;
      const gssize n =
          g_input_stream_read(body.get(), chunk.get(), kChunk, cancellable.get(), read.out());
      if (n < 0) return broken_off(read);
      if (n == 0) break;
      if (!on_body(sink, chunk.get(), static_cast<std::size_t>(n))) {
        if (sink.over_cap) return too_large();
        return fail(
            fmt::format("the download could not be written: {}", std::strerror(sink.write_error)));
      }
    }
    return status;
  }
}

class SoupHttpClient : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> get(const platform::HttpRequest& request) override {
    return platform::get_into_memory(request, transfer);
  }

  Result<platform::DownloadResult> download(const platform::HttpRequest& request,
                                            const std::string& file_name) override {
    ErrorHolder error;
    gchar* made = g_dir_make_tmp("velmora-update-XXXXXX", error.out());  // mode 0700
    if (!made) return fail("no private directory for the download: " + message_of(error));
    std::filesystem::path dir(made);
    g_free(made);
    auto path = dir / file_name;
    // The file owns the directory from here on: both go on every early return.
    auto file = platform::file_in_private_dir(dir, path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return fail(fmt::format("the download file could not be created: {}", std::strerror(errno)));
    Sink sink;
    sink.cap = request.max_bytes;
    sink.fd = fd;
    auto status = transfer(request, sink);
    const bool closed = ::close(fd) == 0;
    return platform::finish_download(std::move(status), closed, std::move(file));
  }
};

}  // namespace

std::unique_ptr<platform::HttpClient> make_http_client() {
  return std::make_unique<SoupHttpClient>();
}

}  // namespace velmora::gtk
