#include "platform/private_files.hpp"

#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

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

std::FILE* open_file(const fs::path& file, const char* mode) {
#ifdef _WIN32
  const std::string m = mode;
  if (m.find('x') != std::string::npos) {
    // The C runtime's fopen has no exclusive mode: open the descriptor so.
    const int fd =
        _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
  }
  const std::wstring wide_mode(m.begin(), m.end());
  return _wfopen(file.c_str(), wide_mode.c_str());
#else
  return std::fopen(file.c_str(), mode);
#endif
}

}  // namespace velmora::platform
