// What keyboard and screen-reader users meet in the client's own bars: the
// names their controls are read by, where the keyboard goes when a bar or
// one of its controls goes away, and F6 between the page and the bars.
#include <gdk/gdkkeysyms.h>

#include <string>
#include <vector>

#include "app/focus_cycle.hpp"
#include "platform/gtk/internal.hpp"

namespace velmora::gtk {
namespace {

// The info bar's own close button: the one button outside its content and
// action areas.
GtkWidget* find_close_button(GtkWidget* widget, GtkWidget* content, GtkWidget* actions) {
  if (widget == content || widget == actions) return nullptr;
  if (GTK_IS_BUTTON(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) {
    found = find_close_button(GTK_WIDGET(it->data), content, actions);
  }
  g_list_free(children);
  return found;
}

bool holds_focus(GtkWidget* widget) {
  auto& s = state();
  GtkWidget* focus = s.window ? gtk_window_get_focus(s.window) : nullptr;
  return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// The client's bars around the page, top to bottom, that are shown now.
std::vector<GtkWidget*> shown_bars() {
  auto& s = state();
  std::vector<GtkWidget*> bars;
  if (!s.content_box) return bars;
  GList* children = gtk_container_get_children(GTK_CONTAINER(s.content_box));
  for (GList* it = children; it; it = it->next) {
    auto* child = GTK_WIDGET(it->data);
    if (child != GTK_WIDGET(s.view) && gtk_widget_get_mapped(child)) bars.push_back(child);
  }
  g_list_free(children);
  return bars;
}

// The last key the view was given. WebKit hands the page every key first
// and sends one the page did not handle through the window again, marked to
// pass the view by. A Tab that leaves the page comes back that way after the
// engine has already moved the focus out of the view: the window would move
// the focus a second time (skipping the first control outside the page), and
// the view, never reached, would let the next key it gets pass it by: the
// first key typed in the page after it has the focus back would be lost.
struct ViewKey {
  guint32 time = 0;
  guint keyval = 0;
  guint16 keycode = 0;
  bool pending = false;
};

ViewKey& last_view_key() {
  static ViewKey key;
  return key;
}

gboolean on_view_key(GtkWidget*, GdkEventKey* event, gpointer) {
  last_view_key() = {event->time, event->keyval, event->hardware_keycode, true};
  return FALSE;
}

// The view's own key handed back after the focus has left the view: it goes
// to the view, which lets it pass and is ready for the next one, and no
// further.
bool returned_after_focus_left(GdkEventKey* event) {
  auto& s = state();
  auto& last = last_view_key();
  if (!s.view || !last.pending || last.time != event->time || last.keyval != event->keyval ||
      last.keycode != event->hardware_keycode) {
    return false;
  }
  last.pending = false;
  if (holds_focus(GTK_WIDGET(s.view))) return false;
  gtk_widget_event(GTK_WIDGET(s.view), reinterpret_cast<GdkEvent*>(event));
  return true;
}

// F6 moves the keyboard from the page to the first bar that takes it, from
// there to the next, and from the last back to the page.
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (returned_after_focus_left(event)) return TRUE;
  if (event->keyval != GDK_KEY_F6 || (event->state & gtk_accelerator_get_default_mod_mask()) != 0) {
    return FALSE;
  }
  auto& s = state();
  if (!s.view) return FALSE;
  const auto bars = shown_bars();
  std::vector<bool> holding;
  for (GtkWidget* bar : bars) holding.push_back(holds_focus(bar));
  for (std::size_t stop : app::f6_stops(holding)) {
    if (gtk_widget_child_focus(bars[stop], GTK_DIR_TAB_FORWARD)) return TRUE;
  }
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  return TRUE;
}

}  // namespace

void set_accessible_text(GtkWidget* widget, std::string_view name, std::string_view description) {
  AtkObject* accessible = widget ? gtk_widget_get_accessible(widget) : nullptr;
  if (!accessible) return;
  atk_object_set_name(accessible, std::string(name).c_str());
  atk_object_set_description(accessible, std::string(description).c_str());
}

void set_accessible_role(GtkWidget* widget, AtkRole role) {
  AtkObject* accessible = widget ? gtk_widget_get_accessible(widget) : nullptr;
  if (accessible) atk_object_set_role(accessible, role);
}

GtkWidget* info_bar_close_button(GtkInfoBar* bar) {
  return find_close_button(GTK_WIDGET(bar), gtk_info_bar_get_content_area(bar),
                           gtk_info_bar_get_action_area(bar));
}

void return_focus_to_page(GtkWidget* leaving) {
  auto& s = state();
  if (s.view && leaving && holds_focus(leaving)) gtk_widget_grab_focus(GTK_WIDGET(s.view));
}

void attach_bar_focus_keys(GtkWindow* window) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key), nullptr);
  if (state().view) {
    g_signal_connect(state().view, "key-press-event", G_CALLBACK(on_view_key), nullptr);
  }
}

}  // namespace velmora::gtk
