// The updater's https client: libcurl, https only (also across redirects),
// no proxy, a size cap on every body, downloads streamed into a file in a new
// private temporary directory that is removed unless the body arrived whole.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/gtk/backend.hpp"
#include "platform/url/url.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {
namespace {

// Where a transfer's body goes: a string or a file, at most `cap` bytes.
struct Sink {
  // cap comes from the request's max_bytes; received counts the bytes accepted so far and never
  // exceeds cap.
  std::size_t cap = 0;
  std::size_t received = 0;
  bool over_cap = false;
  std::string* text = nullptr;
  int fd = -1;
  bool write_failed = false;
};

// libcurl's write callback. The check subtracts instead of adding, so it cannot overflow: with cap
// 100 and received 90, a 20-byte chunk sets over_cap and returning 0 makes curl abort the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  if (bytes > sink->cap - sink->received) {
    sink->over_cap = true;
    return 0;  // aborts the transfer
  }
  sink->received += bytes;
  if (sink->text) {
    sink->text->append(data, bytes);
    return bytes;
  }
  // write may take only part of a chunk, so it loops; EINTR is retried and a zero-byte write
  // counts as a failure.
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(sink->fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct HeaderDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs one GET into `sink`; answers the status.
Result<int> transfer(const platform::HttpRequest& request, Sink& sink) {
  // A request that is not https is refused before any handle exists.
  auto parsed = url::Url::parse(request.url);
  if (!parsed || parsed->scheme() != "https") {
    return fail(fmt::format("only https addresses are requested, not {}", request.url));
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("the http client could not be created");
  // The header list must outlive curl_easy_perform, since curl keeps only the pointer.
  std::unique_ptr<curl_slist, HeaderDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent = fmt::format("{}/{}", config::kProductName, config::kVersion);
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, parsed->href().c_str());
  // Both the first request and every redirect are held to https, with at most 5 redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, not even from the environment
  // Keeps curl from using signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The request's timeout in seconds covers the whole transfer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  // Refuses a body whose announced size is already too large; on_body's cap catches bodies whose
  // size is not announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(h);
  // Both size limits are checked before the write failure because an abort for size also ends
  // curl_easy_perform with an error code.
  if (code == CURLE_FILESIZE_EXCEEDED || sink.over_cap) {
    return fail(fmt::format("the response from {} is larger than {} bytes", request.url,
                            request.max_bytes));
  }
  if (sink.write_failed)
    return fail(fmt::format("the download could not be written: {}", std::strerror(errno)));
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] ? fmt::format(" ({})", error_buffer) : "";
    return fail(fmt::format("{}: {}{}", request.url, curl_easy_strerror(code), detail));
  }
  // The status of the last response, after any redirects.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

class CurlHttpClient : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> get(const platform::HttpRequest& request) override {
    return platform::get_into_memory(request, transfer);
  }

  Result<platform::DownloadResult> download(const platform::HttpRequest& request,
                                            const std::string& file_name) override {
    GError* error = nullptr;
    // The template's X's are replaced to make a new directory.
    gchar* made = g_dir_make_tmp("velmora-update-XXXXXX", &error);  // mode 0700
    if (!made) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("no private directory for the download: " + text);
    }
    std::filesystem::path dir(made);
    g_free(made);
    auto path = dir / file_name;
    // The file owns the directory from here on: both go on every early return.
    auto file = platform::file_in_private_dir(dir, path);
    // O_EXCL with O_NOFOLLOW fails if anything, a link included, already exists at the path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return fail(fmt::format("the download file could not be created: {}", std::strerror(errno)));
    Sink sink;
    sink.cap = request.max_bytes;
    sink.fd = fd;
    auto status = transfer(request, sink);
    // The descriptor is closed before the status is checked, so no return path leaves it open.
    bool closed = ::close(fd) == 0;
    if (!status) return fail(status.error());
    platform::DownloadResult result;
    result.status = *status;
    if (!closed) return fail("the download could not be written");
    // Only a 2xx answer hands the file over; any other status returns no file, and the directory
    // goes with `file` at the end of this scope.
    if (result.status >= 200 && result.status <= 299) result.file = std::move(file);
    return result;
  }
};

}  // namespace

std::unique_ptr<platform::HttpClient> make_http_client() {
  // Once, on the main thread, before any transfer.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return nullptr;
  return std::make_unique<CurlHttpClient>();
}

}  // namespace velmora::gtk
