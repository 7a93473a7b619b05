// Counting the downloads in progress, so that quitting and the self-update
// know when files are still being transferred. The webview handles the
// downloads itself; this watches their states, and refuses, before anything
// is written, the downloads that a frame of another site starts by itself.
#include "webview/downloads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/launch.hpp"
#include "bridge/page.hpp"
#include "bridge/refusals.hpp"
#include "notify/delivery.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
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

bool download_admitted(const platform::DownloadOrigin& origin) {
  if (origin.top_document || origin.user_gesture) return true;
  // The Referer is the asking document's (a page can shorten it to its
  // origin or leave it out, never name another site).
  const auto referrer = app::parse_address(origin.referrer);
  const auto top = app::parse_address(origin.top_address);
  if (!referrer || !top) return false;
  const std::string from = referrer->origin();
  return from != "null" && from == top->origin();
}

bool judge_download(const platform::DownloadOrigin& origin) {
  if (download_admitted(origin)) return true;
  const std::string line = bridge::refusal_log().admit(
      "download", origin.referrer.empty() ? origin.address : origin.referrer,
      fmt::format("скачивание без действия пользователя отклонено: {}",
                  bridge::valid_utf8(origin.address)));
  if (!line.empty()) log::warn(log::kTargetDownloads, line);
  return false;
}

void attach_download_tracking() {
  auto* webview = platform::services().webview;
  if (webview == nullptr) {
    log::warn(log::kTargetDownloads, "скачивания не считаются: элемент webview недоступен");
    return;
  }
  const Status judged = webview->on_download_requested(judge_download);
  if (!judged.ok()) {
    log::warn(log::kTargetDownloads, fmt::format("скачивания не проверяются: {}", judged.error()));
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

bool download_complete(std::uint64_t expected, std::uint64_t received) {
  return expected == 0 || received >= expected;
}

std::string safe_download_name(std::string_view suggested, std::size_t max_bytes) {
  // The last component, whichever separator the server used.
  const std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);

  std::string name;
  for (std::size_t i = 0; i < suggested.size();) {
    const text::Step st = text::step(suggested, i);
    const char32_t c = st.code_point;
    // Control and direction-changing characters go; what file systems
    // refuse, and bytes that are not UTF-8, become "_".
    const bool control = st.ok && (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 ||
                                   c == 0x2029 || c == 0x200E || c == 0x200F ||
                                   (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069));
    const bool refused =
        !st.ok || std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
    if (refused) {
      name += '_';
    } else if (!control) {
      name.append(suggested.substr(i, st.length));
    }
    i += st.length;
  }

  // No hidden files, nothing a file system trims by itself.
  auto strip = [](char c) { return c == '.' || c == ' ' || c == '\t'; };
  std::size_t begin = 0, end = name.size();
  while (begin < end && strip(name[begin])) ++begin;
  while (end > begin && strip(name[end - 1])) --end;
  name = name.substr(begin, end - begin);
  if (name.empty()) return "download";

  // At most `max_bytes`, keeping a short extension.
  const std::size_t kMaxBytes = std::max<std::size_t>(max_bytes, 32);
  if (name.size() > kMaxBytes) {
    const std::size_t dot = name.rfind('.');
    std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    std::string stem = name.substr(0, name.size() - ext.size());
    std::size_t keep = kMaxBytes - ext.size();
    // Cut at a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    name = stem.substr(0, keep) + ext;
  }
  return name;
}

}  // namespace velmora::webview
