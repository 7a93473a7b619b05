#include "platform/private_files.hpp"

#include <system_error>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

void set_mode(const fs::path& path, fs::file_type expected, fs::perms mode) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != expected) return;
  fs::permissions(path, mode, fs::perm_options::replace, ec);
}

void make_own_directories_private(const fs::path& dir, int own_levels) {
  fs::path level = dir;
  for (int i = 0; i < own_levels && !level.empty(); ++i) {
    set_mode(level, fs::file_type::directory, fs::perms::owner_all);
    if (!level.has_relative_path() || level == level.parent_path()) break;
    level = level.parent_path();
  }
}

}  // namespace

bool create_private_directories(const fs::path& dir, int own_levels) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  make_own_directories_private(dir, own_levels);
  return fs::is_directory(dir, ec);
}

void make_owner_only(const fs::path& file) {
  set_mode(file, fs::file_type::regular, fs::perms::owner_read | fs::perms::owner_write);
}

void tighten_private_directory(const fs::path& dir, int own_levels) {
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  make_own_directories_private(dir, own_levels);
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) make_owner_only(it->path());
}

}  // namespace velmora::platform
