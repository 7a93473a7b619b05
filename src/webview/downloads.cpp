// Placeholder definitions; the real implementation replaces this file.
#include "webview/downloads.hpp"

namespace velmora::webview {
void track_download(std::shared_ptr<platform::Download>) {}
void attach_download_tracking() {}
}  // namespace velmora::webview
