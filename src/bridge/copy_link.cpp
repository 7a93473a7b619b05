// Copying the address of the page in the main window to the clipboard,
// without bringing the window forward.
#include "bridge/copy_link.hpp"

#include <fmt/format.h>

#include <string>

#include "app/launch.hpp"
#include "bridge/page.hpp"
#include "notify/delivery.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "tray/strings.hpp"

namespace velmora::bridge {
namespace {

std::string text_of(tray::UiText key) { return std::string(tray::ui_text(key)); }

// The user is looking at the window: it exists, reports itself visible and
// does not report itself minimised. A failing visibility query counts as not
// shown, a failing minimised query as not minimised.
bool window_shown() {
  auto* shell = platform::services().shell;
  if (!shell || !shell->has_main_window()) return false;
  auto visible = shell->is_visible();
  if (!visible || !*visible) return false;
  auto minimised = shell->is_minimised();
  return !(minimised && *minimised);
}

}  // namespace

void copy_page_link() {
  auto address = current_page_address();
  if (!app::is_portal_page(address)) {
    notify::show_notice(text_of(tray::UiText::NothingToCopy), std::nullopt);
    return;
  }
  const url::Url copied =
      app::is_meeting_path(address->path()) ? address->without_fragment() : *address;
  const std::string& text = copied.href();

  auto* clipboard = platform::services().clipboard;
  Status written = clipboard ? clipboard->write_text(text) : Status(fail("no clipboard"));
  if (!written) {
    log::warn(log::kTarget, fmt::format("ссылка не скопирована: {}", written.error()));
    notify::show_notice(text_of(tray::UiText::CopyFailed), std::nullopt);
    return;
  }

  if (window_shown() &&
      run_page_script(link_copied_script(tray::ui_text(tray::UiText::LinkCopied)))) {
    return;
  }
  notify::show_notice(text_of(tray::UiText::LinkCopied), text);
}

}  // namespace velmora::bridge
