// A log sink that keeps every record, for tests that check what was logged.
// Records may arrive from any thread: read them through snapshot(), lines()
// or messages() while other threads can still log.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace velmora::test {

struct LogCapture : log::Sink {
  // Every record so far. Read it directly only where nothing else logs.
  std::vector<log::Record> records;

  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    records.push_back(record);
  }
  std::vector<log::Record> snapshot() const {
    std::lock_guard lock(mutex_);
    return records;
  }
  // "LEVEL target: message" lines, for readable assertions.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : snapshot()) {
      out.push_back(fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message));
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : snapshot()) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace velmora::test
