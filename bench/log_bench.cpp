// Records per second through the file log facility: formatting, appending
// and flushing each line, and rotating at the real size limit (1,000,000
// bytes, two rotated files kept). Echo to standard output is off so that the
// figure is the file path alone; items_per_second in the output is the rate.
//
// Arguments: message length in bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "store/logs.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::log::Level;
using velmora::log::Record;

fs::path fresh_dir(const char* what) {
  static int counter = 0;
  fs::path dir = fs::temp_directory_path() / ("velmora-log-bench-" + std::to_string(::getpid()) +
                                              "-" + what + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  return dir;
}

velmora::store::FileSinkOptions options_for(const fs::path& dir) {
  velmora::store::FileSinkOptions options;
  options.dir = dir;
  options.name = "Velmora";
  options.echo_stdout = false;
  return options;
}

// One thread writing records straight into the sink.
void BM_FileSinkWrite(benchmark::State& state) {
  const fs::path dir = fresh_dir("sink");
  auto sink = velmora::store::make_file_sink(options_for(dir));
  const Record record{Level::Warn, "velmora_desktop::prefs",
                      std::string(static_cast<std::size_t>(state.range(0)), 'm'),
                      std::chrono::system_clock::now()};
  for (auto _ : state) sink->write(record);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<std::int64_t>(velmora::store::format_log_line(record).size() + 1));
  sink.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_FileSinkWrite)->Arg(40)->Arg(200)->UseRealTime();

// The whole front end as the client uses it: log::warn with a time stamp
// taken per record, through the installed sink.
void BM_LogWarnToFile(benchmark::State& state) {
  const fs::path dir = fresh_dir("front");
  velmora::log::set_sink(velmora::store::make_file_sink(options_for(dir)));
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) velmora::log::warn(velmora::log::kTargetPrefs, message);
  state.SetItemsProcessed(state.iterations());
  velmora::log::set_sink(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_LogWarnToFile)->Arg(40)->UseRealTime();

// Several threads sharing one sink (the sink serialises them).
void BM_FileSinkContended(benchmark::State& state) {
  static std::shared_ptr<velmora::log::Sink> sink;
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = fresh_dir("contended");
    sink = velmora::store::make_file_sink(options_for(dir));
  }
  const Record record{Level::Info, "velmora_desktop", std::string(60, 'm'),
                      std::chrono::system_clock::now()};
  for (auto _ : state) sink->write(record);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    sink.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
BENCHMARK(BM_FileSinkContended)->Threads(2)->UseRealTime();

}  // namespace
