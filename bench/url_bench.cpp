// Throughput of the URL parser on typical portal addresses, and of Node's
// `new URL` on the same corpus (bench/url_bench_node.js), measured in the
// same run. Target: at least 2 million parses per second on one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/url/url.hpp"

namespace {

using velmora::url::Url;

struct Entry {
  const char* input;
  bool relative;  // resolved against kBase
};

constexpr const char* kBase = "https://velmora.com/dashboard";

// What the client parses all day: navigations inside the portal, links in
// pages, sign-in redirects.
const Entry kCorpus[] = {
    {"https://velmora.com/dashboard", false},
    {"https://velmora.com/chat?room=general", false},
    {"https://www.velmora.com/tasks/42#c3", false},
    {"https://velcargo.az/shipments/AZ-2024-00017?tab=tracking&sort=desc", false},
    {"https://www.velcargo.az/tasks/42#c3", false},
    {"http://velmora.com/", false},
    {"https://velmora.com:443/settings/profile", false},
    {"https://velmora.com/files/Quarterly%20Report%20Q3.pdf", false},
    {"https://login.microsoftonline.com/common/oauth2/v2.0/"
     "authorize?client_id=6731de76&response_type=code&redirect_uri=https%3A%2F%2Fvelmora.com%"
     "2Fauth%2Fcallback&scope=openid%20profile",
     false},
    {"mailto:support@velmora.com", false},
    {"/chat?room=ops", true},
    {"/tasks/42#c3", true},
    {"tasks/42", true},
    {"../notifications", true},
    {"?tab=files", true},
    {"#top", true},
    {"//www.velcargo.az/tasks/7", true},
    {"www.velcargo.az/tasks/42#c3", true},
    {"/calendar/2024/06?view=week", true},
    {"/api/v1/messages?since=1717600000&limit=50", true},
};

const Url& base() {
  static const Url url = *Url::parse(kBase);
  return url;
}

// A corpus entry that does not parse would be timed as a quick failure.
bool corpus_parses(benchmark::State& state) {
  for (const auto& e : kCorpus) {
    if (!Url::parse(e.input, e.relative ? &base() : nullptr)) {
      state.SkipWithError((std::string("corpus entry does not parse: ") + e.input).c_str());
      return false;
    }
  }
  return true;
}

void parse_all(benchmark::State& state, bool absolute, bool relative) {
  if (!corpus_parses(state)) return;
  std::int64_t per_round = 0;
  for (const auto& e : kCorpus) per_round += (e.relative ? relative : absolute) ? 1 : 0;
  for (auto _ : state) {
    for (const auto& e : kCorpus) {
      if (e.relative ? !relative : !absolute) continue;
      auto url = Url::parse(e.input, e.relative ? &base() : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * per_round);
}

void BM_UrlParse_Corpus(benchmark::State& state) { parse_all(state, true, true); }
void BM_UrlParse_Absolute(benchmark::State& state) { parse_all(state, true, false); }
void BM_UrlParse_Relative(benchmark::State& state) { parse_all(state, false, true); }
BENCHMARK(BM_UrlParse_Corpus);
BENCHMARK(BM_UrlParse_Absolute);
BENCHMARK(BM_UrlParse_Relative);

void BM_UrlHref_Reparse(benchmark::State& state) {
  if (!corpus_parses(state)) return;
  const Url url = *Url::parse(kCorpus[3].input);
  for (auto _ : state) {
    auto again = Url::parse(url.href());
    benchmark::DoNotOptimize(again);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UrlHref_Reparse);

struct Rate {
  double per_wall_second = 0;
  double per_cpu_second = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Our parses per second over the whole corpus, for `seconds` of wall time.
Rate our_rate(double seconds) {
  using Clock = std::chrono::steady_clock;
  const double cpu_start = thread_cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::int64_t parses = 0;
  auto now = start;
  while (now < end) {
    for (const auto& e : kCorpus) {
      auto url = Url::parse(e.input, e.relative ? &base() : nullptr);
      benchmark::DoNotOptimize(url);
    }
    parses += static_cast<std::int64_t>(std::size(kCorpus));
    now = Clock::now();
  }
  const auto count = static_cast<double>(parses);
  return {count / std::chrono::duration<double>(now - start).count(),
          count / (thread_cpu_seconds() - cpu_start)};
}

// Node's parses per second over the corpus, or empty when node is missing.
std::optional<Rate> node_rate(double seconds) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& e : kCorpus) {
    cases.push_back({{"input", e.input}, {"base", e.relative ? nlohmann::json(kBase) : nullptr}});
  }
  char path[] = "/tmp/velmora-url-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  const std::string request = nlohmann::json{{"cases", cases}, {"seconds", seconds}}.dump();
  const bool written =
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  close(fd);
  std::string output;
  if (written) {
    const std::string command = std::string("'") + VELMORA_NODE_EXECUTABLE + "' '" +
                                VELMORA_BENCH_DIR + "/url_bench_node.js' < " + path +
                                " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      pclose(pipe);
    }
  }
  std::remove(path);
  const auto reply = nlohmann::json::parse(output, nullptr, false);
  if (reply.is_discarded() || !reply.contains("per_cpu_second")) return std::nullopt;
  return Rate{reply["per_wall_second"].get<double>(), reply["per_cpu_second"].get<double>()};
}

// One row with both figures, measured back to back over the same corpus.
// Rates are per CPU second (ours: this thread; Node: its whole process), so
// other load on the machine does not count; wall-clock rates are printed too.
void BM_UrlVsNode_Corpus(benchmark::State& state) {
  if (!corpus_parses(state)) return;
  constexpr double kSeconds = 1.0;
  std::optional<Rate> node;
  Rate ours;
  for (auto _ : state) {
    ours = our_rate(kSeconds);
    node = node_rate(kSeconds);
  }
  state.counters["velmora_parses/s"] = ours.per_cpu_second;
  if (!node) {
    state.SkipWithError("node is not available");
    return;
  }
  state.counters["node_parses/s"] = node->per_cpu_second;
  state.counters["speedup"] = ours.per_cpu_second / node->per_cpu_second;
  std::printf(
      "URL parses per second over %zu portal addresses: velmora %.0f, node new URL %.0f per CPU "
      "second (%.0f and %.0f per wall-clock second)\n",
      std::size(kCorpus), ours.per_cpu_second, node->per_cpu_second, ours.per_wall_second,
      node->per_wall_second);
}
BENCHMARK(BM_UrlVsNode_Corpus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
