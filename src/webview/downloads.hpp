// Counting the downloads in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/seams.hpp"

namespace velmora::webview {

inline std::atomic<std::uint32_t> active_downloads{0};

// Whether a download may start: the main frame's own downloads, those of a
// document of the shown page's origin, and any the user started with a click
// or key press. A frame of another site saves nothing by itself.
bool download_admitted(const platform::DownloadOrigin& origin);
// download_admitted, with one Warn line for a refusal.
bool judge_download(const platform::DownloadOrigin& origin);

// Observes one download from its start.
void track_download(std::shared_ptr<platform::Download> download);
void attach_download_tracking();
// A download the window showed has finished: while the window is not shown,
// a notice tells the user (its click brings the window forward).
void announce_finished_download(const std::string& file_name);

// Whether a transfer that ended without an error brought all the bytes its
// answer announced (`expected` 0: the answer named no length). A connection
// that closes early can end a transfer as if it were whole.
bool download_complete(std::uint64_t expected, std::uint64_t received);

// The file name to save a download under, from the server's suggestion,
// cleaned the way browsers do: the last path component only; control and
// direction characters dropped; the characters file systems refuse and
// ill-formed UTF-8 become "_"; no leading or trailing dots and spaces (no
// hidden files); at most `max_bytes` (255: the usual limit of a file name;
// less where the engine adds to the name while it writes), the extension
// kept; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested, std::size_t max_bytes = 255);

}  // namespace velmora::webview
