#include "store/prefs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/result.hpp"
#include "platform/seams.hpp"
#include "platform/text.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

// A preference is a word or two; anything bigger is not ours and reads as absent.
constexpr std::uintmax_t kMaxValueBytes = 64 * 1024;

// The configuration directory, resolved again at every call.
std::optional<fs::path> pref_dir() {
  platform::Paths* paths = platform::services().paths;
  if (!paths) return std::nullopt;
  auto dir = paths->config_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return *dir;
}

std::string errno_text(int err, std::string_view fallback) {
  if (err == 0) return std::string(fallback);
  return std::error_code(err, std::generic_category()).message();
}

std::optional<std::string> read_small_file(const fs::path& file) {
  std::error_code ec;
  // Only a regular file holds a value (a directory or a pipe of that name does not).
  if (!fs::is_regular_file(fs::status(file, ec))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(kMaxValueBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxValueBytes) return std::nullopt;
  return content;
}

// A name for the temporary copy that no key and no other writer uses.
fs::path temporary_name(const fs::path& dir, std::string_view key) {
  static const std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = seed * 0x9E3779B97F4A7C15ull + counter.fetch_add(1);
  return dir / fmt::format(".{}.{:016x}.tmp", key, n);
}

// Writes the bytes to a new file; the file must not exist yet.
Status create_file(const fs::path& file, std::string_view content) {
  errno = 0;
  std::FILE* f = platform::open_file(file, "wbx");
  if (!f) return fail(errno_text(errno, "cannot create the file"));
  platform::make_owner_only(file);  // before the value is in it
  errno = 0;
  const bool written =
      (content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size()) &&
      std::fflush(f) == 0;
  const int write_err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    const int err = write_err ? write_err : errno;
    std::error_code ignored;
    fs::remove(file, ignored);
    return fail(errno_text(err, "cannot write the file"));
  }
  return {};
}

// The value goes to a temporary file in the same directory first and is then
// renamed over the key's file: rename replaces the name in one step, so the
// key's file holds either the old or the new value, whatever happens between.
Status replace_file(const fs::path& dir, std::string_view key, std::string_view value) {
  Status created = fail("no temporary name was free");
  fs::path temp;
  for (int attempt = 0; attempt < 4 && !created; ++attempt) {
    temp = temporary_name(dir, key);
    created = create_file(temp, value);
  }
  if (!created) return created;
  std::error_code ec;
  fs::rename(temp, dir / key, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec.message());
  }
  return {};
}

}  // namespace

bool is_pref_key(std::string_view key) {
  return std::find(kPrefKeys.begin(), kPrefKeys.end(), key) != kPrefKeys.end();
}

std::optional<std::string> read_pref(std::string_view key) {
  if (!is_pref_key(key)) return std::nullopt;
  auto dir = pref_dir();
  if (!dir) return std::nullopt;
  auto content = read_small_file(*dir / key);
  if (!content || !text::is_valid(*content)) return std::nullopt;
  std::string_view trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void write_pref(std::string_view key, std::string_view value) {
  if (!is_pref_key(key)) {
    log::warn(log::kTargetPrefs,
              fmt::format("настройка {} не сохранилась: {}", key, "unknown preference key"));
    return;
  }
  auto dir = pref_dir();
  if (!dir) return;
  // A directory that cannot be made fails the write below.
  (void)platform::create_private_directories(*dir);
  Status status = replace_file(*dir, key, value);
  if (!status) {
    log::warn(log::kTargetPrefs,
              fmt::format("настройка {} не сохранилась: {}", key, status.error()));
  }
}

bool once_marker(std::string_view key) {
  if (!is_pref_key(key)) return false;
  auto dir = pref_dir();
  if (!dir) return false;
  const fs::path file = *dir / key;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  // Anything of that name (the marker, a directory, a link) means "already done".
  if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) return false;
  (void)platform::create_private_directories(*dir);
  // Exclusive creation: of two simultaneous callers only one answers true.
  return create_file(file, {}).ok();
}

}  // namespace velmora::store
