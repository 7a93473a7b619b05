// The updater's https client over WinHTTP: https only (a redirect to anything
// else is not followed), no proxy, at most 5 redirects, the request's timeout
// for every step and for the whole transfer, a size cap on every body, and
// downloads streamed into a file in a new private temporary directory that
// is removed unless the body arrived whole.
#include <windows.h>
// Needs windows.h before it:
#include <fmt/format.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/url/url.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/private_dir.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/system_text.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

// Closes the handle when the scope ends; session, connection and request are declared in that
// order, so they close in reverse.
struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// Where a transfer's body goes: a string or a file, at most `cap` bytes.
struct Sink {
  // Maximum number of body bytes accepted.
  std::size_t cap = 0;
  // Bytes taken so far; never exceeds cap.
  std::size_t received = 0;
  // When set, the body is appended here and `file` is ignored.
  std::string* text = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
};

// Builds "call: text (0x...)"; codes outside WinHTTP's range go to the general system-message
// formatter.
std::string winhttp_error(std::string_view call, DWORD code) {
  // WinHTTP's own codes (12001-12192) have their texts in winhttp.dll.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    const std::string text = module_message(GetModuleHandleW(L"winhttp.dll"), code);
    if (!text.empty()) {
      return fmt::format("{}: {} (0x{:08X})", call, text, static_cast<unsigned>(code));
    }
    // With no text in the module, the code is shown in decimal and hex, e.g. 12002 gives "WinHTTP
    // error 12002 (0x00002EE2)".
    return fmt::format("{}: WinHTTP error {} (0x{:08X})", call, code, static_cast<unsigned>(code));
  }
  return error_text(call, code);
}

// Sends a GET and feeds the body into `sink`; returns the HTTP status, whatever it is, and leaves
// judging it to the caller.
Result<int> transfer(const platform::HttpRequest& request, Sink& sink) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  auto parsed = url::Url::parse(request.url);
  // The scheme is checked by the URL parser here and again by WinHTTP below; both must say https.
  if (!parsed || parsed->scheme() != "https") {
    return fail(fmt::format("only https addresses are requested, not {}", request.url));
  }
  const std::wstring address = widen(parsed->href());
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Non-zero lengths with null pointers make WinHttpCrackUrl point into `address` rather than
  // copy, so the parts are copied into strings next.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(address.c_str(), static_cast<DWORD>(address.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail(fmt::format("only https addresses are requested, not {}", request.url));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info is the query (and any fragment), which WinHttpOpenRequest expects appended to
  // the path.
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment never goes to the server.
  if (auto hash = object.find(L'#'); hash != std::wstring::npos) object.resize(hash);

  // The user agent is "<product name>/<version>" from the configuration.
  const std::wstring agent = widen(fmt::format("{}/{}", config::kProductName, config::kVersion));
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return fail(winhttp_error("WinHttpOpen", GetLastError()));
  const long long total_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
  // The whole timeout also bounds each step; a 30 s timeout gives 30000 ms, and the value is
  // clamped to the largest int WinHttpSetTimeouts takes.
  const int step_ms = static_cast<int>(std::min<long long>(total_ms, 0x7FFFFFFF));
  WinHttpSetTimeouts(session.h, step_ms, step_ms, step_ms, step_ms);
  // Redirects from https to http are refused by WinHTTP itself.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD max_redirects = 5;
  WinHttpSetOption(session.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects,
                   sizeof max_redirects);

  // The port comes from the cracked address, so a port given in the URL is kept.
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) return fail(winhttp_error("WinHttpConnect", GetLastError()));
  // WINHTTP_FLAG_SECURE makes the request go over TLS.
  InternetHandle req(WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_SECURE));
  if (!req.h) return fail(winhttp_error("WinHttpOpenRequest", GetLastError()));
  const std::wstring accept = L"Accept: " + widen(request.accept);
  // REPLACE drops any Accept header WinHTTP would send, so only the request's value remains.
  if (!WinHttpAddRequestHeaders(req.h, accept.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail(winhttp_error("WinHttpAddRequestHeaders", GetLastError()));
  }
  if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    return fail(
        fmt::format("{}: {}", request.url, winhttp_error("WinHttpSendRequest", GetLastError())));
  }
  if (!WinHttpReceiveResponse(req.h, nullptr)) {
    return fail(fmt::format("{}: {}", request.url,
                            winhttp_error("WinHttpReceiveResponse", GetLastError())));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(winhttp_error("WinHttpQueryHeaders", GetLastError()));
  }
  // Where the redirects ended: never anything but https.
  DWORD url_size = 0;
  // The first call only learns the size in bytes; one extra character leaves room for the
  // terminator.
  WinHttpQueryOption(req.h, WINHTTP_OPTION_URL, nullptr, &url_size);
  if (url_size > 0) {
    std::wstring final_url(url_size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryOption(req.h, WINHTTP_OPTION_URL, final_url.data(), &url_size) &&
        final_url.rfind(L"https://", 0) != 0) {
      return fail(fmt::format("{} was redirected to an address that is not https", request.url));
    }
  }

  const auto too_large = [&] {
    return fail(fmt::format("the response from {} is larger than {} bytes", request.url,
                            request.max_bytes));
  };
  // The body is read in 64 KiB pieces.
  std::string buffer(64 * 1024, '\0');
  while (true) {
    // Checked before each read, so a slow body stops between reads; a single read is bounded by
    // the step timeout.
    if (Clock::now() > deadline) {
      return fail(fmt::format("{}: the transfer took longer than {} seconds", request.url,
                              request.timeout.count()));
    }
    DWORD read = 0;
    if (!WinHttpReadData(req.h, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return fail(
          fmt::format("{}: {}", request.url, winhttp_error("WinHttpReadData", GetLastError())));
    }
    if (read == 0) break;
    // Written as a subtraction so received + read cannot overflow: cap 100, received 90, read 20
    // gives 20 > 10, too large.
    if (read > sink.cap - sink.received) return too_large();
    sink.received += read;
    if (sink.text) {
      sink.text->append(buffer.data(), read);
      continue;
    }
    DWORD written = 0;
    // A short write counts as a failure, so a partial file is never reported as whole.
    if (!WriteFile(sink.file, buffer.data(), read, &written, nullptr) || written != read) {
      return fail(error_text("the download could not be written", GetLastError()));
    }
  }
  return static_cast<int>(status);
}

class WinHttpClient final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> get(const platform::HttpRequest& request) override {
    // The shared helper supplies the string sink and the response; this class only lends the
    // transfer.
    return platform::get_into_memory(request, transfer);
  }

  Result<platform::DownloadResult> download(const platform::HttpRequest& request,
                                            const std::string& file_name) override {
    auto dir = make_private_temp_dir(L"velmora-update-");
    if (!dir) return fail("no private directory for the download: " + dir.error());
    auto path = *dir / widen(file_name);
    // The file owns the directory from here on: both go on every early return.
    auto file = platform::file_in_private_dir(*dir, path);
    // CREATE_NEW fails rather than overwrite, and share mode 0 keeps others from opening the file
    // while it is written.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return fail(error_text("the download file could not be created", GetLastError()));
    }
    Sink sink;
    sink.cap = request.max_bytes;
    sink.file = handle;
    auto status = transfer(request, sink);
    // Closed before finishing, and a failed close is passed on so finish_download can treat the
    // file as incomplete.
    const bool closed = CloseHandle(handle) != 0;
    return platform::finish_download(std::move(status), closed, std::move(file));
  }
};

}  // namespace

std::unique_ptr<platform::HttpClient> make_http_client() {
  return std::make_unique<WinHttpClient>();
}

}  // namespace velmora::win32
