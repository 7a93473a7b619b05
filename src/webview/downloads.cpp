// Counting the downloads in progress, so that quitting and the self-update
// know when files are still being transferred. The webview handles the
// downloads itself; this only watches their states.
#include "webview/downloads.hpp"

#include <fmt/format.h>

#include "notify/delivery.hpp"
#include "platform/log.hpp"
#include "tray/desktop_strings.hpp"

namespace velmora::webview {
namespace {

using platform::DownloadState;

void count_up() { active_downloads.fetch_add(1); }

// Never below zero, even if the counter was reset under a live download.
void count_down() {
  std::uint32_t current = active_downloads.load();
  while (current != 0 && !active_downloads.compare_exchange_weak(current, current - 1)) {
  }
}

}  // namespace

void track_download(std::shared_ptr<platform::Download> download) {
  if (!download) return;
  const Result<DownloadState> state = download->state();
  if (!state.ok()) return;

  // True while this download contributes 1 to active_downloads. Owned by the
  // state-change handler; the handler holds the download only weakly, since
  // the download holds the handler.
  auto counted = std::make_shared<bool>(*state == DownloadState::InProgress);
  if (*counted) count_up();

  std::weak_ptr<platform::Download> weak = download;
  const Status registered = download->on_state_changed([weak, counted] {
    const auto operation = weak.lock();
    if (!operation) return;
    const Result<DownloadState> now = operation->state();
    if (!now.ok()) return;
    const bool running = *now == DownloadState::InProgress;
    if (running == *counted) return;
    *counted = running;
    if (running) {
      count_up();
    } else {
      count_down();
    }
  });
  if (!registered.ok()) {
    if (*counted) {
      *counted = false;
      count_down();
    }
    log::warn(log::kTargetDownloads,
              fmt::format("скачивание не отслеживается: {}", registered.error()));
  }
}

void attach_download_tracking() {
  auto* webview = platform::services().webview;
  if (webview == nullptr) {
    log::warn(log::kTargetDownloads, "скачивания не считаются: элемент webview недоступен");
    return;
  }
  const Status attached = webview->on_download_starting(
      [](std::shared_ptr<platform::Download> download) { track_download(std::move(download)); });
  if (!attached.ok()) {
    log::warn(log::kTargetDownloads, fmt::format("скачивания не считаются: {}", attached.error()));
  }
}

void announce_finished_download(const std::string& file_name) {
  auto* shell = platform::services().shell;
  if (shell == nullptr) return;
  if (const auto visible = shell->is_visible(); visible.ok() && *visible) return;
  notify::show_notice(std::string(tray::desktop_text(tray::DesktopText::DownloadFinished)),
                      file_name);
}

}  // namespace velmora::webview
