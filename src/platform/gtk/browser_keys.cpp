// The browser keys of the window: reload, find in page, print, zoom and
// history moves. Apart from the history keys, a key reaches them only when
// the page did not take it: the handler runs after WebKit has offered the key
// to the page and handed it back unhandled (a page that calls preventDefault
// keeps its key).
#include <fmt/format.h>
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "platform/gtk/internal.hpp"
#include "platform/text.hpp"
#include "tray/desktop_strings.hpp"

namespace velmora::gtk {
namespace {

// The webview's zoom steps, as browsers offer them.
constexpr std::array<double, 13> kZoomLevels = {0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
constexpr guint kMaxMatches = 1000;

struct FindBar {
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
  GtkWidget* previous = nullptr;
  GtkWidget* next = nullptr;
  GtkWidget* close = nullptr;
};

FindBar& find_bar() {
  static FindBar instance;
  return instance;
}

void zoom_step(WebKitWebView* view, int direction) {
  const double current = webkit_web_view_get_zoom_level(view);
  double next = current;
  if (direction > 0) {
    auto it = std::upper_bound(kZoomLevels.begin(), kZoomLevels.end(), current + 1e-6);
    if (it != kZoomLevels.end()) next = *it;
  } else if (direction < 0) {
    auto it = std::lower_bound(kZoomLevels.begin(), kZoomLevels.end(), current - 1e-6);
    if (it != kZoomLevels.begin()) next = *std::prev(it);
  } else {
    next = 1.0;
  }
  if (std::fabs(next - current) > 1e-9) webkit_web_view_set_zoom_level(view, next);
}

std::string count_text(guint matches) {
  if (matches == 0) return std::string(tray::desktop_text(tray::DesktopText::FindNone));
  std::string text(tray::desktop_text(tray::DesktopText::FindMatches));
  text::replace_all(text, "{n}", fmt::format("{}", matches));
  return text;
}

// The count is shown beside the entry and is the entry's description: a
// screen reader tells it with each change.
void set_count(const std::string& text) {
  auto& f = find_bar();
  if (!f.count) return;
  gtk_label_set_text(GTK_LABEL(f.count), text.c_str());
  set_accessible_text(f.entry, tray::desktop_text(tray::DesktopText::FindPlaceholder), text);
}

void show_count(guint matches) { set_count(count_text(matches)); }

void search(WebKitWebView* view, bool backwards, bool again) {
  auto& f = find_bar();
  WebKitFindController* find = webkit_web_view_get_find_controller(view);
  const char* text = gtk_entry_get_text(GTK_ENTRY(f.entry));
  if (!text || !*text) {
    webkit_find_controller_search_finish(find);
    set_count("");
    return;
  }
  if (again) {
    if (backwards)
      webkit_find_controller_search_previous(find);
    else
      webkit_find_controller_search_next(find);
    return;
  }
  const guint options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
  webkit_find_controller_count_matches(find, text, options, kMaxMatches);
  webkit_find_controller_search(find, text, options, kMaxMatches);
}

void close_find(WebKitWebView* view) {
  auto& f = find_bar();
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view));
  gtk_widget_hide(f.bar);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// A button's name as its tooltip and for screen readers, and the key that
// does the same as its description.
void name_button(GtkWidget* button, tray::DesktopText name, const char* key) {
  const std::string text(tray::desktop_text(name));
  gtk_widget_set_tooltip_text(button, text.c_str());
  set_accessible_text(button, text, key);
}

// The bar's texts in the client's language of the moment it opens.
void name_find_bar() {
  auto& f = find_bar();
  const std::string placeholder(tray::desktop_text(tray::DesktopText::FindPlaceholder));
  gtk_entry_set_placeholder_text(GTK_ENTRY(f.entry), placeholder.c_str());
  set_accessible_text(f.entry, placeholder, gtk_label_get_text(GTK_LABEL(f.count)));
  name_button(f.previous, tray::DesktopText::FindPrevious, "Shift+Enter");
  name_button(f.next, tray::DesktopText::FindNext, "Enter");
  name_button(f.close, tray::DesktopText::FindClose, "Escape");
}

void open_find(WebKitWebView* view) {
  auto& f = find_bar();
  name_find_bar();
  gtk_widget_show(f.bar);
  gtk_widget_grab_focus(f.entry);
  gtk_editable_select_region(GTK_EDITABLE(f.entry), 0, -1);
  if (gtk_entry_get_text_length(GTK_ENTRY(f.entry)) > 0) search(view, false, false);
}

void print(WebKitWebView* view) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_run_dialog(operation,
                                    GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  g_object_unref(operation);
}

// Keys the page handed back unhandled.
gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool ctrl = mods == GDK_CONTROL_MASK;
  const bool ctrl_shift = mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);

  if ((mods == 0 && key == GDK_KEY_F5) || (ctrl && key == GDK_KEY_r)) {
    webkit_web_view_reload(view);
  } else if (ctrl && key == GDK_KEY_f) {
    open_find(view);
  } else if (ctrl && key == GDK_KEY_p) {
    print(view);
  } else if ((ctrl || ctrl_shift) &&
             (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add)) {
    zoom_step(view, +1);
  } else if (ctrl && (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract)) {
    zoom_step(view, -1);
  } else if (ctrl && (key == GDK_KEY_0 || key == GDK_KEY_KP_0)) {
    zoom_step(view, 0);
  } else {
    return FALSE;
  }
  return TRUE;
}

void history_move(WebKitWebView* view, bool back) {
  if (back && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  if (!back && webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
}

// Alt+Left and Alt+Right never come back from the page (its default arrow
// handling takes them), so they are taken before it, as browsers do.
gboolean on_history_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_MOD1_MASK) return FALSE;
  if (event->keyval != GDK_KEY_Left && event->keyval != GDK_KEY_Right) return FALSE;
  history_move(WEBKIT_WEB_VIEW(widget), event->keyval == GDK_KEY_Left);
  return TRUE;
}

// The mouse's back and forward buttons.
gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS || (event->button != 8 && event->button != 9)) return FALSE;
  history_move(WEBKIT_WEB_VIEW(widget), event->button == 8);
  return TRUE;
}

gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  switch (event->direction) {
    case GDK_SCROLL_UP:
      zoom_step(view, +1);
      return TRUE;
    case GDK_SCROLL_DOWN:
      zoom_step(view, -1);
      return TRUE;
    case GDK_SCROLL_SMOOTH:
      if (event->delta_y < 0) zoom_step(view, +1);
      if (event->delta_y > 0) zoom_step(view, -1);
      return TRUE;
    default:
      return FALSE;
  }
}

// Escape anywhere in the bar closes it.
gboolean on_bar_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  close_find(WEBKIT_WEB_VIEW(view));
  return TRUE;
}

gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (event->keyval == GDK_KEY_Escape) {
    close_find(WEBKIT_WEB_VIEW(view));
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    search(WEBKIT_WEB_VIEW(view), mods == GDK_SHIFT_MASK, true);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* icon_button(const char* icon, GCallback clicked, gpointer data) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  // Reached with Tab from the entry, like every other control of the window.
  gtk_widget_set_can_focus(button, TRUE);
  gtk_widget_set_focus_on_click(button, FALSE);
  g_signal_connect(button, "clicked", clicked, data);
  return button;
}

}  // namespace

void attach_browser_keys(WebKitWebView* view, GtkWidget* box) {
  // After WebKit's own handler: it returns TRUE while the page has the key,
  // and lets it through when the page handed it back.
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_history_key), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);

  auto& f = find_bar();
  f.bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_name(f.bar, "velmora-find-bar");
  g_object_set(f.bar, "margin", 4, nullptr);
  f.entry = gtk_search_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(f.entry), 28);
  f.count = gtk_label_new("");
  g_signal_connect(f.entry, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer v) {
                     search(WEBKIT_WEB_VIEW(v), false, false);
                   }),
                   view);
  g_signal_connect(f.entry, "key-press-event", G_CALLBACK(on_entry_key), view);
  g_signal_connect(f.bar, "key-press-event", G_CALLBACK(on_bar_key), view);
  gtk_box_pack_start(GTK_BOX(f.bar), f.entry, FALSE, FALSE, 0);
  f.previous = icon_button(
      "go-up-symbolic",
      G_CALLBACK(+[](GtkButton*, gpointer v) { search(WEBKIT_WEB_VIEW(v), true, true); }), view);
  f.next = icon_button(
      "go-down-symbolic",
      G_CALLBACK(+[](GtkButton*, gpointer v) { search(WEBKIT_WEB_VIEW(v), false, true); }), view);
  f.close = icon_button("window-close-symbolic",
                        G_CALLBACK(+[](GtkButton*, gpointer v) { close_find(WEBKIT_WEB_VIEW(v)); }),
                        view);
  gtk_box_pack_start(GTK_BOX(f.bar), f.previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(f.bar), f.next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(f.bar), f.count, FALSE, FALSE, 6);
  gtk_box_pack_end(GTK_BOX(f.bar), f.close, FALSE, FALSE, 0);
  name_find_bar();
  gtk_widget_show_all(f.bar);
  gtk_widget_hide(f.bar);
  gtk_widget_set_no_show_all(f.bar, TRUE);
  gtk_box_pack_start(GTK_BOX(box), f.bar, FALSE, FALSE, 0);

  WebKitFindController* find = webkit_web_view_get_find_controller(view);
  g_signal_connect(find, "counted-matches",
                   G_CALLBACK(+[](WebKitFindController*, guint n, gpointer) { show_count(n); }),
                   nullptr);
  g_signal_connect(find, "failed-to-find-text",
                   G_CALLBACK(+[](WebKitFindController*, gpointer) { show_count(0); }), nullptr);
}

}  // namespace velmora::gtk
