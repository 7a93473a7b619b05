// Password saving for the sign-in forms of the portal and the sign-in hosts,
// kept in the desktop's secret store (Secret Service API).
//
// A script in a world of its own, in the top frame of the allowed https pages
// only, reports sign-in forms submitted after the user typed in them, and
// tells the client when the user clicks in, or types Down in, a field of a
// visible sign-in form.
// The client then offers the origin's saved logins below the field, without
// taking the keyboard: typing stays in the field, Down moves into the list
// of logins, Escape withdraws the offer. Only the user's choice there fills
// the form, and only that visible form. Page
// scripts and frames never see that world or its message handler; the origin
// it reports is checked again here before anything is stored or handed out.
// Nothing asks the secret store to unlock itself until the user chose to fill
// or to save. Passwords live only in the secret store and, briefly, in memory.
#include "webview/passwords.hpp"

#include <fmt/format.h>
#include <gdk/gdkkeysyms.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/internal.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url/url.hpp"
#include "tray/desktop_strings.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {
namespace {

constexpr char kWorld[] = "velmora-passwords";
constexpr char kHandler[] = "velmoraPasswords";
constexpr char kKindLogin[] = "login";
constexpr char kKindNever[] = "never";
constexpr std::size_t kMaxField = 4096;

// Runs in the isolated world: it shares the document's DOM, not its scripts.
constexpr char kPageScript[] = R"JS((() => {
  if (location.protocol !== "https:" || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.velmoraPasswords;
  if (!handler) return;
  const origin = location.origin;
  const userTypes = ["", "text", "email", "tel"];
  const fieldsOf = (form) => {
    if (!(form instanceof HTMLFormElement)) return null;
    let user = null;
    for (const input of form.querySelectorAll("input")) {
      const type = (input.getAttribute("type") || "").toLowerCase();
      if (type === "password") return { user, password: input };
      if (userTypes.includes(type) && !input.disabled) user = input;
    }
    return null;
  };
  if (origin === "null") return;  // a sandboxed document: no origin to save for
  // Forms the user has typed in (only the user's own input events count).
  const typed = new WeakSet();
  const noteInput = (event) => {
    if (!event.isTrusted || !(event.target instanceof Element)) return;
    const form = event.target.closest("form");
    if (form) typed.add(form);
  };
  document.addEventListener("input", noteInput, true);
  document.addEventListener("keydown", noteInput, true);
  document.addEventListener("submit", (event) => {
    const fields = fieldsOf(event.target);
    if (!fields || !fields.password.value || !typed.has(event.target)) return;
    typed.delete(event.target);
    handler.postMessage({ op: "submit", origin,
                          username: fields.user ? fields.user.value : "",
                          password: fields.password.value });
  }, true);
  // Shown to the user: rendered, not hidden, and inside the viewport.
  const visible = (input) => {
    if (!input || !input.isConnected || input.getClientRects().length === 0) return false;
    const style = getComputedStyle(input);
    if (style.visibility !== "visible" || Number(style.opacity) === 0) return false;
    const r = input.getBoundingClientRect();
    return r.width >= 4 && r.height >= 4 && r.bottom > 0 && r.right > 0 &&
           r.top < innerHeight && r.left < innerWidth;
  };
  const usable = (form) => {
    const fields = fieldsOf(form);
    if (!fields || !visible(fields.password) || (fields.user && !visible(fields.user))) return null;
    return fields;
  };
  let offered = null;
  // Offered only for the user's own action on the field (events no script
  // can make): a click in it, or Down typed in it, which also moves into the
  // list. A focus alone, given by a script or by Tab, offers nothing.
  const offer = (input, list) => {
    if (!(input instanceof HTMLInputElement) || !input.form) return;
    if (document.activeElement !== input) return;
    const fields = usable(input.form);
    if (!fields || (input !== fields.password && input !== fields.user)) return;
    offered = input.form;
    const r = input.getBoundingClientRect();
    handler.postMessage({ op: "offer", origin, x: r.left, y: r.top, width: r.width,
                          height: r.height, list }).catch(() => {});
  };
  window.addEventListener("click", (event) => {
    if (event.isTrusted) offer(event.target, false);
  }, true);
  window.addEventListener("keydown", (event) => {
    if (!event.isTrusted || event.key !== "ArrowDown" || event.altKey || event.ctrlKey ||
        event.metaKey || event.shiftKey) return;
    offer(event.target, true);
  }, true);
  // The field the logins were offered at lost the focus: the offer goes.
  document.addEventListener("focusout", (event) => {
    const input = event.target;
    if (!(input instanceof HTMLInputElement) || !offered || input.form !== offered) return;
    handler.postMessage({ op: "withdraw", origin }).catch(() => {});
  }, true);
  const fill = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };
  // Called by the client (in this world only) with the login the user chose.
  window.__vlFillLogin = (username, password) => {
    const fields = offered && usable(offered);
    offered = null;
    if (!fields) return false;
    if (fields.user) fill(fields.user, username);
    fill(fields.password, password);
    return true;
  };
})();)JS";

const SecretSchema* schema() {
  static const std::string name = fmt::format("{}.Password", config::kIdentifier);
  static const SecretSchema instance = {name.c_str(),
                                        SECRET_SCHEMA_NONE,
                                        {{"origin", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
  return &instance;
}

// Overwrites a password before its memory is released.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

struct Credentials {
  std::string origin;
  std::string username;
  std::string password;
  ~Credentials() { wipe(password); }
};

struct PasswordState {
  GtkWidget* bar = nullptr;
  // The saved logins offered at a focused field: shown below it without the
  // keyboard, and as a menu with the keyboard once the user moved into it.
  GtkWidget* offer = nullptr;
  GtkWidget* menu = nullptr;
  gint64 offer_shown_at = 0;  // g_get_monotonic_time
  std::string offer_origin;
  std::vector<std::string> offer_names;
  GdkRectangle offer_at{};               // the field, in the view
  std::unique_ptr<Credentials> pending;  // what the shown question would save
};

PasswordState& passwords() {
  static PasswordState instance;
  return instance;
}

std::string property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out = text ? text : "";
    if (text) {
      std::memset(text, 0, std::strlen(text));
      g_free(text);
    }
  }
  if (value) g_object_unref(value);
  return out;
}

// "https://host[:port]" of an address, as the page's location.origin gives it.
std::string origin_of(const char* address) {
  auto parsed = url::Url::parse(address ? address : "");
  return parsed ? parsed->origin() : std::string();
}

// A JSON string literal of a text (the script's arguments).
std::string js_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void warn(std::string_view what, const GError* error) {
  log::warn(log::kTarget, fmt::format("{}: {}", what, error ? error->message : "unknown error"));
}

// Secret Service items of the origin, with their secrets loaded.
using SearchDone = void (*)(GList* items, gpointer data);
struct Search {
  SearchDone done;
  gpointer data;
};

// Without `unlock`, a locked keyring is left locked: its items come without
// their secrets. Only the user's own choice (fill, save) unlocks it.
void search_origin(const std::string& origin, const std::string* username, bool unlock,
                   SearchDone done, gpointer data) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("origin"), const_cast<char*>(origin.c_str()));
  if (username) {
    g_hash_table_insert(attributes, const_cast<char*>("username"),
                        const_cast<char*>(username->c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("kind"), const_cast<char*>(kKindLogin));
  }
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
  if (unlock) flags |= SECRET_SEARCH_UNLOCK;
  secret_service_search(
      nullptr, schema(), attributes, static_cast<SecretSearchFlags>(flags), nullptr,
      [](GObject*, GAsyncResult* result, gpointer raw) {
        std::unique_ptr<Search> search(static_cast<Search*>(raw));
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        if (error) {
          warn("сохранённые пароли не прочитаны", error);
          g_error_free(error);
        }
        search->done(items, search->data);
        g_list_free_full(items, g_object_unref);
      },
      new Search{done, data});
  g_hash_table_unref(attributes);
}

std::string attribute(SecretItem* item, const char* name) {
  GHashTable* attributes = secret_item_get_attributes(item);
  const char* value =
      attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, name)) : nullptr;
  std::string out = value ? value : "";
  if (attributes) g_hash_table_unref(attributes);
  return out;
}

std::string secret_text(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return out;
}

void store(const Credentials& what, const char* kind, const std::string& secret) {
  std::string label =
      std::string(kind) == kKindNever
          ? fmt::format("{}: {} (never save)", config::kProductName, what.origin)
          : fmt::format("{}: {} @ {}", config::kProductName, what.username, what.origin);
  secret_password_store(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!secret_password_store_finish(result, &error)) {
          warn("пароль не сохранён", error);
          if (error) g_error_free(error);
        }
      },
      nullptr, "origin", what.origin.c_str(), "username",
      std::string(kind) == kKindNever ? "" : what.username.c_str(), "kind", kind, nullptr);
}

void close_question() {
  auto& p = passwords();
  if (p.bar) {
    // Answered from the keyboard: the keys go back to the page, not nowhere.
    return_focus_to_page(p.bar);
    gtk_widget_destroy(p.bar);
  }
  p.bar = nullptr;
  p.pending.reset();
}

enum Answer { kSave = 1, kNever = 2, kNotNow = 3 };

void on_answer(GtkInfoBar*, gint response, gpointer) {
  auto& p = passwords();
  if (p.pending) {
    if (response == kSave) store(*p.pending, kKindLogin, p.pending->password);
    if (response == kNever) store(*p.pending, kKindNever, kKindNever);
  }
  close_question();
}

std::string answer_label(tray::DesktopText key) {
  // "Not now" has no Alt key: Escape and the close button do the same.
  return button_label(tray::desktop_text(key), key != tray::DesktopText::PasswordNotNow);
}

void ask(std::unique_ptr<Credentials> what) {
  auto& s = state();
  if (!s.content_box) return;
  close_question();
  auto& p = passwords();

  std::string question(tray::desktop_text(tray::DesktopText::PasswordQuestion));
  text::replace_all(question, "{site}", webview::password_site(what->origin));
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_QUESTION);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  set_accessible_text(info_bar_close_button(GTK_INFO_BAR(bar)),
                      tray::desktop_text(tray::DesktopText::BarClose));
  GtkWidget* label = gtk_label_new(question.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  gtk_info_bar_add_button(GTK_INFO_BAR(bar), answer_label(tray::DesktopText::PasswordSave).c_str(),
                          kSave);
  gtk_info_bar_add_button(GTK_INFO_BAR(bar), answer_label(tray::DesktopText::PasswordNever).c_str(),
                          kNever);
  gtk_info_bar_add_button(GTK_INFO_BAR(bar),
                          answer_label(tray::DesktopText::PasswordNotNow).c_str(), kNotNow);
  g_signal_connect(bar, "response", G_CALLBACK(on_answer), nullptr);
  gtk_box_pack_start(GTK_BOX(s.content_box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(s.content_box), bar, 0);
  gtk_widget_show_all(bar);
  gtk_widget_set_name(bar, "velmora-password-question");
  p.bar = bar;
  p.pending = std::move(what);
}

// A submitted sign-in form: ask, unless the site is "never" or the same
// credentials are already saved.
void on_submitted(std::unique_ptr<Credentials> what) {
  auto* raw = what.release();
  search_origin(
      raw->origin, nullptr, false,
      [](GList* items, gpointer data) {
        std::unique_ptr<Credentials> what(static_cast<Credentials*>(data));
        for (GList* it = items; it; it = it->next) {
          auto* item = SECRET_ITEM(it->data);
          const std::string kind = attribute(item, "kind");
          if (kind == kKindNever) return;
          if (kind == kKindLogin && attribute(item, "username") == what->username) {
            std::string saved = secret_text(item);
            const bool same = saved == what->password;
            wipe(saved);
            if (same) return;
          }
        }
        ask(std::move(what));
      },
      raw);
}

// The login the user chose from the offer: its password is read (unlocking
// the keyring if need be: the user asked for it) and handed to the form the
// offer was made for, in the password world only.
struct Choice {
  std::string origin;
  std::string username;
};

void fill_chosen(GList* items, gpointer data) {
  std::unique_ptr<Choice> choice(static_cast<Choice*>(data));
  auto& s = state();
  for (GList* it = items; it; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    if (attribute(item, "kind") != kKindLogin || attribute(item, "username") != choice->username) {
      continue;
    }
    std::string password = secret_text(item);
    if (password.empty() || !s.view) return;
    const char* current = webkit_web_view_get_uri(s.view);
    if (!current || !webview::is_password_origin(origin_of(current)) ||
        origin_of(current) != choice->origin) {
      wipe(password);
      return;
    }
    std::string script = fmt::format("window.__vlFillLogin&&window.__vlFillLogin({},{})",
                                     js_literal(choice->username), js_literal(password));
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()),
                                        kWorld, nullptr, nullptr, nullptr, nullptr);
    wipe(script);
    wipe(password);
    return;
  }
}

void choose(const std::string& origin, const std::string& username) {
  auto* choice = new Choice{origin, username};
  search_origin(choice->origin, &choice->username, true, fill_chosen, choice);
}

void on_chosen(GtkMenuItem* item, gpointer) {
  const char* origin = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "origin"));
  const char* username = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "username"));
  if (!origin || !username) return;
  choose(origin, username);
}

struct Offer {
  std::string origin;
  GdkRectangle at{};
  bool list = false;  // asked for with Down: the list takes the keyboard at once
};

std::string shown_name(const std::string& name) { return name.empty() ? "—" : name; }

void withdraw_offer() {
  auto& p = passwords();
  if (p.offer) gtk_widget_destroy(p.offer);
  p.offer = nullptr;
}

// A click on a login of the offer: taken once the offer has been on screen
// long enough to be seen.
void on_offer_clicked(GtkListBox*, GtkListBoxRow* row, gpointer) {
  auto& p = passwords();
  const auto shown_for =
      std::chrono::milliseconds((g_get_monotonic_time() - p.offer_shown_at) / 1000);
  if (!webview::offer_takes_click(shown_for)) return;
  const int index = gtk_list_box_row_get_index(row);
  if (index < 0 || static_cast<std::size_t>(index) >= p.offer_names.size()) return;
  const std::string origin = p.offer_origin;
  const std::string name = p.offer_names[static_cast<std::size_t>(index)];
  withdraw_offer();
  choose(origin, name);
}

// The offer's logins as a menu that has the keyboard, its first login
// selected: Down moved into the list.
void enter_login_list() {
  auto& p = passwords();
  auto& s = state();
  if (!s.view || !gtk_widget_get_window(GTK_WIDGET(s.view)) || p.offer_names.empty()) return;
  withdraw_offer();
  if (p.menu) gtk_widget_destroy(p.menu);
  GtkWidget* menu = gtk_menu_new();
  gtk_widget_set_name(menu, "velmora-saved-logins-list");
  set_accessible_text(menu, tray::desktop_text(tray::DesktopText::SavedLogins));
  for (const auto& name : p.offer_names) {
    GtkWidget* entry = gtk_menu_item_new_with_label(shown_name(name).c_str());
    g_object_set_data_full(G_OBJECT(entry), "origin", g_strdup(p.offer_origin.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(entry), "username", g_strdup(name.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_chosen), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(s.view), nullptr);
  // Typing goes on in the page once the menu is closed, chosen from or not.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer) {
                     if (state().view) gtk_widget_grab_focus(GTK_WIDGET(state().view));
                   }),
                   nullptr);
  p.menu = menu;
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(s.view)), &p.offer_at,
                         GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), FALSE);
}

webview::OfferKey offer_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return webview::OfferKey::Down;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return webview::OfferKey::Up;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return webview::OfferKey::Enter;
    case GDK_KEY_Escape:
      return webview::OfferKey::Escape;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return webview::OfferKey::Tab;
    default:
      return webview::OfferKey::Other;
  }
}

// Keys typed in the page while logins are offered, before the page sees them.
gboolean on_view_key(GtkWidget*, GdkEventKey* event, gpointer) {
  auto& p = passwords();
  if (!p.offer) return FALSE;
  const guint held = event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK |
                                     GDK_META_MASK | GDK_HYPER_MASK);
  const webview::OfferStep step = webview::offer_step(offer_key(event->keyval), held != 0);
  if (step.enter_list) {
    enter_login_list();
  } else if (step.withdraw) {
    withdraw_offer();
  }
  return step.to_page ? FALSE : TRUE;
}

// The saved logins of the origin, by user name only (no secret is read),
// offered below the focused field: the field keeps the keyboard, the offer
// says so to the user and to screen readers.
void show_offer(GList* items, gpointer data) {
  std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
  auto& s = state();
  if (!s.view || !s.window || !gtk_widget_get_window(GTK_WIDGET(s.view))) return;
  if (!gtk_widget_has_focus(GTK_WIDGET(s.view))) return;  // the user is elsewhere by now
  std::vector<std::string> names;
  for (GList* it = items; it; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    if (attribute(item, "kind") != kKindLogin) continue;
    std::string name = attribute(item, "username");
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) return;
  auto& p = passwords();
  withdraw_offer();
  if (p.menu) gtk_widget_destroy(p.menu);
  p.menu = nullptr;
  p.offer_origin = offer->origin;
  p.offer_names = names;
  p.offer_at = offer->at;

  GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_set_name(popup, "velmora-saved-logins");
  gtk_window_set_type_hint(GTK_WINDOW(popup), GDK_WINDOW_TYPE_HINT_COMBO);
  gtk_window_set_transient_for(GTK_WINDOW(popup), s.window);
  GtkWidget* frame = gtk_frame_new(nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* hint =
      gtk_label_new(std::string(tray::desktop_text(tray::DesktopText::SavedLoginsOffer)).c_str());
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  g_object_set(hint, "margin", 4, nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(hint), "dim-label");
  // Read out when it shows, while the keyboard stays in the field.
  set_accessible_role(hint, ATK_ROLE_NOTIFICATION);
  GtkWidget* list = gtk_list_box_new();
  set_accessible_text(list, tray::desktop_text(tray::DesktopText::SavedLogins));
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list), TRUE);
  for (const auto& name : names) {
    GtkWidget* label = gtk_label_new(shown_name(name).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    g_object_set(label, "margin", 6, nullptr);
    gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
  }
  g_signal_connect(list, "row-activated", G_CALLBACK(on_offer_clicked), nullptr);
  gtk_box_pack_start(GTK_BOX(box), hint, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), box);
  gtk_container_add(GTK_CONTAINER(popup), frame);
  gtk_widget_show_all(frame);
  gtk_widget_realize(popup);

  // Below the field: the field's rectangle in the window's coordinates.
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(s.view), GTK_WIDGET(s.window), offer->at.x,
                                   offer->at.y, &x, &y);
  GdkRectangle at{x, y, offer->at.width, offer->at.height};
  GdkWindow* window = gtk_widget_get_window(popup);
  gdk_window_set_transient_for(window, gtk_widget_get_window(GTK_WIDGET(s.window)));
  gdk_window_move_to_rect(window, &at, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST,
                          static_cast<GdkAnchorHints>(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE_X), 0,
                          0);
  gtk_widget_show(popup);
  p.offer = popup;
  p.offer_shown_at = g_get_monotonic_time();
  if (offer->list) enter_login_list();
}

bool flag(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  const bool out = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  return out;
}

int number(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  double out = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  if (value) g_object_unref(value);
  if (!(out > -100000 && out < 100000)) return 0;
  return static_cast<int>(out);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  if (!jsc_value_is_object(message)) return FALSE;
  const std::string op = property(message, "op");
  const std::string origin = property(message, "origin");
  if (!webview::is_password_origin(origin)) return FALSE;

  if (op == "submit") {
    auto what = std::make_unique<Credentials>();
    what->origin = origin;
    what->username = property(message, "username");
    what->password = property(message, "password");
    if (what->password.empty() || what->password.size() > kMaxField ||
        what->username.size() > kMaxField) {
      return FALSE;
    }
    on_submitted(std::move(what));
    return FALSE;
  }
  if (op == "offer") {
    // The page's own coordinates, in the view: the menu opens below the field.
    auto* offer =
        new Offer{origin,
                  {number(message, "x"), number(message, "y"),
                   std::max(1, number(message, "width")), std::max(1, number(message, "height"))},
                  flag(message, "list")};
    search_origin(origin, nullptr, false, show_offer, offer);
    return FALSE;
  }
  if (op == "withdraw") {
    withdraw_offer();
    return FALSE;
  }
  (void)reply;
  return FALSE;
}

// Whether a Secret Service is on the session bus or can be started there.
// Asks only the bus itself, which always answers.
Status secret_service_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(fmt::format("no Secret Service: {}", why));
  }
  auto ask_bus = [&](const char* method, GVariant* args, const char* reply_type) {
    return g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* owned =
          ask_bus("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
    g_variant_get(owned, "(b)", &found);
    g_variant_unref(owned);
  }
  if (!found) {
    if (GVariant* names = ask_bus("ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* iter = nullptr;
      const char* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (!found && g_variant_iter_loop(iter, "&s", &name)) {
        found = std::strcmp(name, "org.freedesktop.secrets") == 0;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  if (!found) return fail("no Secret Service (org.freedesktop.secrets) on the session bus");
  return {};
}

}  // namespace

Status enable_passwords(WebKitWebView* view) {
  if (auto reachable = secret_service_reachable(); !reachable) return reachable;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                              kWorld)) {
    return fail("the password message handler could not be registered");
  }
  g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kHandler).c_str(),
                   G_CALLBACK(on_message), nullptr);
  // The offer never outlives the field's page, the window's focus or the window.
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_view_key), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gpointer) { withdraw_offer(); }),
                   nullptr);
  if (GtkWindow* window = state().window) {
    // Another program has the keyboard: once the window is no longer the
    // active one (a focus moved away and straight back does not count).
    g_signal_connect(window, "notify::is-active",
                     G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer) {
                       if (gtk_window_is_active(GTK_WINDOW(window))) return;
                       g_timeout_add(
                           150,
                           [](gpointer) -> gboolean {
                             auto& s = state();
                             if (s.window && !gtk_window_is_active(s.window)) withdraw_offer();
                             return G_SOURCE_REMOVE;
                           },
                           nullptr);
                     }),
                     nullptr);
    g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer) { withdraw_offer(); }),
                     nullptr);
  }

  std::vector<std::string> patterns;
  for (const auto& origin : webview::password_origins()) patterns.push_back(origin + "/*");
  std::vector<const gchar*> allow;
  for (const auto& pattern : patterns) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      kWorld, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return {};
}

}  // namespace velmora::gtk
