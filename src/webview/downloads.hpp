// Counting the downloads in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/seams.hpp"

namespace velmora::webview {

inline std::atomic<std::uint32_t> active_downloads{0};

// Observes one download from its start.
void track_download(std::shared_ptr<platform::Download> download);
void attach_download_tracking();
// A download the window showed has finished: while the window is not shown,
// a notice tells the user (its click brings the window forward).
void announce_finished_download(const std::string& file_name);

}  // namespace velmora::webview
