#include "platform/updater.hpp"

#include <system_error>
#include <utility>

namespace velmora::platform {
namespace {

class FileInPrivateDir final : public DownloadedFile {
 public:
  FileInPrivateDir(std::filesystem::path dir, std::filesystem::path path)
      : dir_(std::move(dir)), path_(std::move(path)) {}
  ~FileInPrivateDir() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const override { return path_; }

 private:
  std::filesystem::path dir_, path_;
};

}  // namespace

std::unique_ptr<DownloadedFile> file_in_private_dir(std::filesystem::path dir,
                                                    std::filesystem::path path) {
  return std::make_unique<FileInPrivateDir>(std::move(dir), std::move(path));
}

}  // namespace velmora::platform
