// The tray icon as a StatusNotifierItem on the session bus, with its menu
// served through the dbusmenu protocol (libdbusmenu-glib).
//
// create() needs the session bus and nothing else: the item owns its bus
// name, exports its object and registers with org.kde.StatusNotifierWatcher
// as soon as (and whenever) a watcher is present. Without a watcher the icon
// is simply not shown until one appears; create() still succeeds.

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/gtk/session_services.hpp"
#include "platform/log.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Probe timing: a probe that finds no menu waits 20 ms before the next one. The 250th such probe
// gives up, so the wait lasts about 250 × 20 ms = 5 seconds plus the round trips, and then the
// item registers anyway.
constexpr guint kMenuProbeIntervalMs = 20;
constexpr int kMenuProbeLimit = 250;

// Introspection data for the exported item object. create() registers its first interface, so the
// property reads and method calls declared here reach on_get_property and on_method_call. Of the
// signals declared, the shown code emits only NewToolTip.
constexpr const char* kItemIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg name="token" type="s" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// -------------------------------------------------------------- icon ---

bool image_is_consistent(const platform::Image& image) {
  // An image is accepted only when it has four bytes per pixel, e.g. 32×32 needs exactly 4096
  // bytes. The casts to size_t before multiplying keep a large width×height from overflowing int.
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() ==
             static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  // Projects the point onto the segment's line and clamps the parameter t to [0,1], so points
  // beyond an end are measured to that endpoint. Example: (16,16) against (9,9)-(16,24) gives t =
  // 154/274 ≈ 0.56, a nearest point near (12.9,17.4), and a distance ≈ 3.4. Both callers pass
  // segments of nonzero length, so the divisor is never zero.
  const float dx = bx - ax, dy = by - ay;
  float t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const float cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

// The built-in icon: a blue disc with a white V.
platform::Image builtin_icon() {
  // Each pixel is sampled at its centre (x+0.5). Pixels farther than 15.5 from (16,16) stay
  // all-zero, which is transparent. Inside the disc, pixels within 2 of either stroke, from (9,9)
  // or from (23,9) down to (16,24), are white. The rest take the opaque fill colour.
  constexpr int kSize = 32;
  platform::Image image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      const float d = std::hypot(px - 16.0f, py - 16.0f);
      if (d > 15.5f) continue;
      // Row-major offset of four bytes per pixel, e.g. x=3, y=2 starts at byte (2*32+3)*4 = 268.
      std::uint8_t* pixel = &image.rgba[static_cast<std::size_t>(y * kSize + x) * 4];
      const bool stroke = segment_distance(px, py, 9.0f, 9.0f, 16.0f, 24.0f) <= 2.0f ||
                          segment_distance(px, py, 23.0f, 9.0f, 16.0f, 24.0f) <= 2.0f;
      const std::uint8_t fill[4] = {0x1F, 0x4E, 0x9A, 0xFF};
      const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      const std::uint8_t* colour = stroke ? white : fill;
      for (int c = 0; c < 4; ++c) pixel[c] = colour[c];
    }
  }
  return image;
}

// Process-wide icon choice written by set_tray_icon_image. create() copies it once, so a change
// reaches only trays created afterwards. An empty optional means the built-in icon.
std::optional<platform::Image>& icon_override() {
  static std::optional<platform::Image> image;
  return image;
}

// a(iiay): one pixmap, ARGB32 in network byte order.
GVariant* pixmap_variant(const platform::Image& image) {
  // An inconsistent image still yields a valid but empty a(iiay), so a property read never fails
  // on a bad icon. Each pixel's bytes R,G,B,A are reordered to A,R,G,B. The returned value is
  // floating; it is consumed by the GDBus property reply or by the enclosing g_variant_new for
  // ToolTip.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image_is_consistent(image)) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb[i] = image.rgba[i + 3];
      argb[i + 1] = image.rgba[i];
      argb[i + 2] = image.rgba[i + 1];
      argb[i + 3] = image.rgba[i + 2];
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// dbusmenu labels read "_" as the access-key marker; "__" is a plain one.
std::string menu_label(const std::string& text) {
  // Doubles every underscore so the label shows literally, e.g. "a_b" becomes "a__b".
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

// Gives each tray in the process its own bus name and menu path; the first tray gets 1.
int next_instance_number() {
  static int counter = 0;
  return ++counter;
}

// ------------------------------------------------------------- item ---

class SniTray final : public platform::Tray {
 public:
  SniTray() = default;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // The pending bus calls are cancelled first, so their callbacks see G_IO_ERROR_CANCELLED and
  // return without touching this object. Then the probe timer, the name watch, the name ownership
  // and the object registration are removed, so no callback can reach a freed tray. The menu-item
  // handlers carrying this pointer are disconnected before the server and the root are released.
  ~SniTray() override {
    if (cancellable_ != nullptr) {
      g_cancellable_cancel(cancellable_);
      g_object_unref(cancellable_);
    }
    if (probe_timer_ != 0) g_source_remove(probe_timer_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    if (registration_id_ != 0) g_dbus_connection_unregister_object(bus_, registration_id_);
    for (MenuItem& item : items_) g_signal_handlers_disconnect_by_data(item.item, this);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (menu_root_ != nullptr) g_object_unref(menu_root_);
    if (node_info_ != nullptr) g_dbus_node_info_unref(node_info_);
  }

  // Steps run in a set order: bus, introspection data, names and state, object registration, menu,
  // then name ownership and watcher watch. Those last two start the callbacks that lead to
  // registration, so everything those callbacks read is set before them. Any failure returns early
  // with created_ still false. Whatever was acquired before the failure is released by the
  // destructor.
  Status create(const platform::TraySpec& spec) override {
    if (created_) return fail("the tray icon already exists");
    Result<GDBusConnection*> bus = session_bus();
    if (!bus) return fail(bus.error());
    bus_ = *bus;

    ErrorHolder error;
    node_info_ = g_dbus_node_info_new_for_xml(kItemIntrospection, error.out());
    if (node_info_ == nullptr) return fail(error.text());

    const int instance = next_instance_number();
    // Example: pid 4242, first tray, gives "org.kde.StatusNotifierItem-4242-1", with its menu at
    // "/MenuBar/1".
    service_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(instance);
    menu_path_ = "/MenuBar/" + std::to_string(instance);
    tooltip_ = spec.tooltip;
    item_is_menu_ = spec.menu_on_left_click;
    on_menu_ = spec.on_menu;
    on_icon_ = spec.on_icon;
    // value_or evaluates builtin_icon() even when an override is set; the override wins.
    icon_ = icon_override().value_or(builtin_icon());

    // Only method calls and property reads are handled; no property can be set. `this` is the user
    // data, so the tray must outlive the registration, and the destructor unregisters it.
    static const GDBusInterfaceVTable vtable = {
        &SniTray::on_method_call, &SniTray::on_get_property, nullptr, {nullptr}};
    registration_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_info_->interfaces[0],
                                                         &vtable, this, nullptr, error.out());
    if (registration_id_ == 0) return fail(error.text());

    // The menu and its server exist before the name is owned, so no host can learn of the item
    // before its menu path is being served.
    build_menu(spec.menu);

    cancellable_ = g_cancellable_new();
    // With DO_NOT_QUEUE, a name already held elsewhere ends in on_name_lost without an earlier
    // acquisition, which logs a warning instead of waiting in line.
    owner_id_ = g_bus_own_name_on_connection(
        bus_, service_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        &SniTray::on_name_acquired, &SniTray::on_name_lost, this, nullptr);
    // The watch reports a watcher already running as well as each later start, so the item
    // registers again after a watcher restarts.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::on_watcher_appeared,
                                               &SniTray::on_watcher_vanished, this, nullptr);
    created_ = true;
    return Status::success();
  }

  bool exists() override { return created_; }
  // True only after the watcher accepted the registration; cleared when the watcher vanishes.
  bool has_host() override { return registered_; }

  Status set_tooltip(const std::string& text) override {
    if (!created_) return fail("the tray icon does not exist");
    // Only the change signal is sent; hosts then read ToolTip again, which returns this stored
    // text. If the emission fails, tooltip_ has still been updated.
    tooltip_ = text;
    ErrorHolder error;
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                       nullptr, error.out())) {
      return fail(error.text());
    }
    return Status::success();
  }

  Status set_item_text(const std::string& id, const std::string& text) override {
    // Before create() the item list is empty, so this fails. The label goes through menu_label
    // like the initial one, and the menu server carries the change to the host.
    MenuItem* item = find(id);
    if (item == nullptr) return fail("no tray menu item '" + id + "'");
    dbusmenu_menuitem_property_set(item->item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu_label(text).c_str());
    return Status::success();
  }

  Result<bool> item_checked(const std::string& id) override {
    MenuItem* item = find(id);
    // The mark is read from the menu item itself, so it includes flips made by host clicks in
    // on_item_activated. Separators and plain items are refused.
    if (item == nullptr) return fail("no tray menu item '" + id + "'");
    if (item->kind != platform::TrayEntry::Kind::Check) {
      return fail("tray menu item '" + id + "' has no check mark");
    }
    return dbusmenu_menuitem_property_get_int(item->item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
           DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
  }

  Status set_item_checked(const std::string& id, bool checked) override {
    MenuItem* item = find(id);
    if (item == nullptr) return fail("no tray menu item '" + id + "'");
    if (item->kind != platform::TrayEntry::Kind::Check) {
      return fail("tray menu item '" + id + "' has no check mark");
    }
    set_check_state(item->item, checked);
    return Status::success();
  }

 private:
  // One entry per spec entry, in order, separators included. An entry with an empty id can never
  // be found by find(), so it cannot be changed later.
  struct MenuItem {
    std::string id;
    platform::TrayEntry::Kind kind;
    DbusmenuMenuitem* item;  // owned by the menu root
  };

  static void set_check_state(DbusmenuMenuitem* item, bool checked) {
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  // Linear search; when two entries share an id, the first one wins.
  MenuItem* find(const std::string& id) {
    if (id.empty()) return nullptr;
    for (MenuItem& item : items_) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  // Separators get neither a label nor an activation handler. Check sets its toggle type and
  // initial state, then falls through to Item for the label and handler.
  void build_menu(const std::vector<platform::TrayEntry>& entries) {
    menu_root_ = dbusmenu_menuitem_new();
    for (const platform::TrayEntry& entry : entries) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      switch (entry.kind) {
        case platform::TrayEntry::Kind::Separator:
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                         DBUSMENU_CLIENT_TYPES_SEPARATOR);
          break;
        case platform::TrayEntry::Kind::Check:
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          set_check_state(item, entry.checked);
          [[fallthrough]];
        case platform::TrayEntry::Kind::Item:
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                         menu_label(entry.text).c_str());
          g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                           G_CALLBACK(&SniTray::on_item_activated), this);
          break;
      }
      dbusmenu_menuitem_child_append(menu_root_, item);
      items_.push_back({entry.id, entry.kind, item});
      g_object_unref(item);  // the root holds it
    }
    // The server publishes the root at menu_path_. It appears on the bus only a moment later,
    // which is what probe_menu waits for.
    menu_server_ = dbusmenu_server_new(menu_path_.c_str());
    dbusmenu_server_set_root(menu_server_, menu_root_);
  }

  void register_with_watcher() {
    // Called whenever a precondition may have changed: name acquired, watcher appeared, probe
    // done, or retry timer fired. It needs both the owned name and a watcher, and it probes until
    // the menu answers. NO_AUTO_START keeps the call from starting a watcher.
    if (!name_acquired_ || !watcher_present_) return;
    if (!menu_exported_) {
      probe_menu();
      return;
    }
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", service_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        cancellable_, &SniTray::on_registered, this);
  }

  // libdbusmenu exports the menu once it has its own handle on the bus, a
  // moment after create(). A host that is told about the item reads the
  // menu at once, so the item registers only when the menu answers: an
  // introspection call to ourselves shows whether the object is there.
  void probe_menu() {
    // Keeps a second probe from starting while one is in flight; on_menu_probed clears the flag.
    if (probing_) return;
    probing_ = true;
    // Sent to this connection's own unique name, so it asks this process about the object at
    // menu_path_; the reply carries the introspection XML.
    g_dbus_connection_call(bus_, g_dbus_connection_get_unique_name(bus_), menu_path_.c_str(),
                           "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           &SniTray::on_menu_probed, this);
  }

  static void on_menu_probed(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    ErrorHolder error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    // A cancelled call means the tray may already be freed, so self_ptr is not touched. Any other
    // error counts as "not exported yet" and is retried.
    if (reply == nullptr && g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return;  // the tray is gone
    }
    auto* self = static_cast<SniTray*>(self_ptr);
    self->probing_ = false;
    bool exported = false;
    if (reply != nullptr) {
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      // The menu counts as exported only when the XML names the dbusmenu interface.
      exported = std::string_view(xml).find(kMenuInterface) != std::string_view::npos;
      g_variant_unref(reply);
    }
    // Give up waiting after a while: an item without its menu beats none.
    if (exported || ++self->menu_probes_ >= kMenuProbeLimit) {
      // menu_exported_ never goes back to false, so later watcher appearances register at once
      // without probing. menu_probes_ counts failed probes and is never reset.
      self->menu_exported_ = true;
      self->register_with_watcher();
      return;
    }
    // The retry goes through register_with_watcher rather than probe_menu, so it is skipped if the
    // name was lost or the watcher vanished in the meantime. The id is zeroed when the timer
    // fires, so the destructor never removes a finished source.
    self->probe_timer_ = g_timeout_add(
        kMenuProbeIntervalMs,
        [](gpointer data) -> gboolean {
          auto* tray = static_cast<SniTray*>(data);
          tray->probe_timer_ = 0;
          tray->register_with_watcher();
          return G_SOURCE_REMOVE;
        },
        self);
  }

  // Returns a new floating value for each known property and nullptr for any other name. Id and
  // IconName both give the configured identifier. The overlay and attention pixmaps pass an empty
  // Image, which fails the consistency check and yields an empty array.
  GVariant* property(const std::string& name) {
    const std::string identifier(config::kIdentifier);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(identifier.c_str());
    if (name == "Title") return g_variant_new_string(std::string(config::kProductName).c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(identifier.c_str());
    if (name == "IconPixmap") return pixmap_variant(icon_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return pixmap_variant(platform::Image{});
    }
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The fields are icon name, icon pixmap, title and description: the identifier, the current
      // icon, the tooltip text, and an empty description.
      return g_variant_new("(s@a(iiay)ss)", identifier.c_str(), pixmap_variant(icon_),
                           tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(item_is_menu_);
    if (name == "Menu") return g_variant_new_object_path(menu_path_.c_str());
    return nullptr;
  }

  // ---- callbacks (main context) ----

  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self_ptr) {
    // Every method gets an empty reply at once, before any handler runs, so the host never waits
    // on this process's own code.
    auto* self = static_cast<SniTray*>(self_ptr);
    const std::string name(method);
    const std::string caller = sender != nullptr ? sender : "";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "ProvideXdgActivationToken") {
      // The host's token for the activation it calls next (KDE's hosts do).
      const gchar* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      // The &s string is borrowed from the parameters and copied into token_ here, paired with the
      // sender.
      self->token_ = {caller, token};
      return;
    }
    // A token counts for the next call of the host that gave it, once.
    std::string token;
    // Any call other than ProvideXdgActivationToken uses up the stored token. It passes on only
    // when the same sender makes that call, and it is cleared in every case. Example: host A
    // provides "t" and then calls Activate, so the handler runs with "t". If host B calls first,
    // "t" is dropped.
    if (self->token_.first == caller) token = std::move(self->token_.second);
    self->token_ = {};
    std::optional<platform::TrayIconEvent::Button> button;
    if (name == "Activate") button = platform::TrayIconEvent::Button::Left;
    if (name == "SecondaryActivate") button = platform::TrayIconEvent::Button::Middle;
    // ContextMenu: the host shows the exported menu itself. Scroll: unused.
    if (!button || !self->on_icon_) return;
    platform::TrayIconEvent event;
    event.kind = platform::TrayIconEvent::Kind::Click;
    event.button = *button;
    event.released = true;
    // The handler is copied, so nothing after the call reads the tray object. The token may be
    // empty when no matching token was stored.
    auto handler = self->on_icon_;
    begin_activation(token);
    handler(event);
    end_activation(token);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self_ptr) {
    // An unknown name leaves the value null and sets UNKNOWN_PROPERTY on the error.
    GVariant* value = static_cast<SniTray*>(self_ptr)->property(name);
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    }
    return value;
  }

  static void on_item_activated(DbusmenuMenuitem* menu_item, guint, gpointer self_ptr) {
    // The activated item is matched by pointer; activations of items outside items_ do nothing.
    // Because the check mark flips first, the handler reads the new state through item_checked.
    // The id and the handler are copied, so the call does not depend on items_ or on_menu_ staying
    // in place.
    auto* self = static_cast<SniTray*>(self_ptr);
    for (const MenuItem& item : self->items_) {
      if (item.item != menu_item) continue;
      // Like a native check menu item, the mark flips before the handler runs.
      if (item.kind == platform::TrayEntry::Kind::Check) {
        const bool checked =
            dbusmenu_menuitem_property_get_int(menu_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
            DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
        set_check_state(menu_item, !checked);
      }
      const std::string id = item.id;
      if (self->on_menu_) {
        auto handler = self->on_menu_;
        handler(id);
      }
      return;
    }
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    self->name_acquired_ = true;
    self->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    // Two cases are told apart. A name that was held and then lost means the connection closed,
    // and nothing is logged. A name never acquired means another owner holds it, and this is
    // logged. In both cases name_acquired_ is false, which stops any further registration.
    const bool had_name = self->name_acquired_;
    self->name_acquired_ = false;
    if (had_name) return;  // the bus connection went away
    log::warn(log::kTarget, fmt::format("значок в трее не получил имя на шине: {}", name));
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    // Registration is lost with the watcher. The next appearance registers again without probing,
    // since menu_exported_ stays true.
    self->watcher_present_ = false;
    self->registered_ = false;
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    ErrorHolder error;
    // registered_ is set only while a watcher is still present, so a late reply after the watcher
    // vanished does not mark the item registered. Other errors are logged and leave registered_
    // false; a retry comes only with the next watcher appearance or name acquisition.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr) {
      g_variant_unref(reply);
      // The tray is alive: a cancelled call (the tray gone) ends in an error.
      auto* self = static_cast<SniTray*>(self_ptr);
      if (self->watcher_present_) self->registered_ = true;
      return;
    }
    if (g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    log::warn(log::kTarget, fmt::format("значок в трее не зарегистрирован: {}", error.text()));
  }

  GDBusConnection* bus_ = nullptr;  // borrowed from session_bus()
  // Parsed introspection data that the object registration points into; the destructor releases it
  // last.
  GDBusNodeInfo* node_info_ = nullptr;
  guint registration_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  // Shared by the probe and registration calls, so one cancel in the destructor stops both.
  GCancellable* cancellable_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::vector<MenuItem> items_;

  bool created_ = false;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  // The last ProvideXdgActivationToken: (caller's unique name, token).
  std::pair<std::string, std::string> token_;
  bool registered_ = false;  // the watcher has taken the item
  bool menu_exported_ = false;
  bool probing_ = false;
  int menu_probes_ = 0;
  // Nonzero only while a probe retry is waiting to fire.
  guint probe_timer_ = 0;
  std::string service_name_;
  std::string menu_path_;
  std::string tooltip_;
  bool item_is_menu_ = false;
  platform::Image icon_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(const platform::TrayIconEvent&)> on_icon_;
};

}  // namespace

// The tray is returned uncreated; nothing reaches the bus until create() is called.
std::unique_ptr<platform::Tray> make_tray() { return std::make_unique<SniTray>(); }

void set_tray_icon_image(const platform::Image& image) {
  // An all-empty image restores the built-in icon. An inconsistent one, e.g. 2×2 with 15 bytes, is
  // ignored and the previous choice stays. Either way only trays created afterwards see the
  // change.
  if (image.width == 0 && image.height == 0 && image.rgba.empty()) {
    icon_override().reset();
  } else if (image_is_consistent(image)) {
    icon_override() = image;
  }
}

}  // namespace velmora::gtk
