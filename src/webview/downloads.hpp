// Counting the downloads in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/seams.hpp"

namespace velmora::webview {

inline std::atomic<std::uint32_t> active_downloads{0};

// Observes one download from its start.
void track_download(std::shared_ptr<platform::Download> download);
void attach_download_tracking();

}  // namespace velmora::webview
