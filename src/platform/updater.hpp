// Seams of the updater facility: an https client and the system's package
// installer. The update logic (app/update) drives them from the update thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform {

struct HttpRequest {
  std::string url;  // https only; anything else is refused
  std::string accept;
  std::chrono::seconds timeout{300};
  // A body (or, for a download, a file) larger than this fails the request.
  std::size_t max_bytes = 0;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A downloaded file in a new private directory of its own; both are removed
// when the object goes.
class DownloadedFile {
 public:
  virtual ~DownloadedFile() = default;
  virtual const std::filesystem::path& path() const = 0;
};

// The downloaded file `path` inside the private directory `dir`, which the
// object removes with everything in it when it goes.
std::unique_ptr<DownloadedFile> file_in_private_dir(std::filesystem::path dir,
                                                    std::filesystem::path path);

struct DownloadResult {
  int status = 0;
  // Set only for a 2xx status whose body arrived whole.
  std::unique_ptr<DownloadedFile> file;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A GET whose body is kept in memory (up to max_bytes).
  virtual Result<HttpResponse> get(const HttpRequest& request) = 0;
  // A GET whose body is streamed into a file named `file_name` in a new
  // private temporary directory (up to max_bytes).
  virtual Result<DownloadResult> download(const HttpRequest& request,
                                          const std::string& file_name) = 0;
};

// The shared body of the HTTP clients' get(): `transfer` fetches the request
// into the backend's own `Sink`, which this points at the response's body
// (`text`) with the request's size limit (`cap`); it returns the HTTP status.
template <class Sink>
Result<HttpResponse> get_into_memory(const HttpRequest& request,
                                     Result<int> (*transfer)(const HttpRequest&, Sink&)) {
  HttpResponse response;
  Sink sink;
  sink.cap = request.max_bytes;
  sink.text = &response.body;
  auto status = transfer(request, sink);
  if (!status) return fail(status.error());
  response.status = *status;
  return response;
}

// The shared end of the HTTP clients' download(): the transfer's answer
// `status`, whether the file was closed cleanly, and the file, which is handed
// out only for a 2xx answer (otherwise it goes, with its directory).
inline Result<DownloadResult> finish_download(Result<int> status, bool closed,
                                              std::unique_ptr<DownloadedFile> file) {
  if (!status) return fail(status.error());
  if (!closed) return fail("the download could not be written");
  DownloadResult result;
  result.status = *status;
  if (result.status >= 200 && result.status <= 299) result.file = std::move(file);
  return result;
}

// What a successful install request did.
struct InstallReport {
  enum class Kind {
    // The system's installer took over and replaces this client once it has
    // ended: the caller ends this process at once with exit code 0.
    HandedOver,
    // The package is installed; this process still runs the old program
    // until it starts the installed client (restart_after_exit) and ends.
    Installed,
    // The system asked for authorisation and it was refused or cancelled
    // (or it would have had to ask): nothing was installed.
    Refused,
    // The system's installer will not install this release however often it
    // is offered (not the package, not newer, held, the installed package
    // needs repair, missing dependencies): nothing was installed.
    Rejected,
  };
  Kind kind = Kind::HandedOver;
  std::string detail;  // for Refused and Rejected: the system's own words
};

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Installs the verified package. `launch_args` are the installed client's
  // arguments where the system's installer starts it (HandedOver).
  virtual Result<InstallReport> install(const std::filesystem::path& package,
                                        const std::vector<std::string>& launch_args) = 0;
  // After Installed: arranges for the installed client to start with
  // `launch_args` once this process has ended; the caller then ends it.
  virtual Status restart_after_exit(const std::vector<std::string>& launch_args) {
    (void)launch_args;
    return fail("this installer does not start the client itself");
  }
};

}  // namespace velmora::platform
