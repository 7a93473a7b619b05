// One GET through the updater's https client (libsoup), for the time-limit
// test:
//
//   velmora_http_probe URL TIMEOUT_SECONDS
//
// Prints "status N, B bytes" or "error: TEXT", then "elapsed MS".
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk/backend.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL TIMEOUT_SECONDS\n", argv[0]);
    return 2;
  }
  auto http = velmora::gtk::make_http_client();
  velmora::platform::HttpRequest request{argv[1], "application/json",
                                         std::chrono::seconds(std::atoi(argv[2])), 1 << 20};
  const auto start = std::chrono::steady_clock::now();
  auto response = http->get(request);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (response) {
    std::printf("status %d, %zu bytes\n", response->status, response->body.size());
  } else {
    std::printf("error: %s\n", response.error().c_str());
  }
  std::printf("elapsed %lld\n", static_cast<long long>(elapsed.count()));
  return 0;
}
