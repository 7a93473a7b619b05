// The StatusNotifierItem tray of the GTK backend against the test tray host
// (tray_host.py) on a private session bus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_services.hpp"
#include "velmora/config.hpp"

namespace velmora::dbus_test {
namespace {

using platform::TrayEntry;
using platform::TrayIconEvent;

// The test host claims this watcher name, so a prior owner means the bus is shared. Every control
// call is also addressed to this name.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Object path and interface of the host's own control methods (Items, ItemProperty, Menu, Click,
// CallItem). These are separate from the watcher protocol.
constexpr const char* kControlPath = "/control";
constexpr const char* kControl = "az.velmora.test.TrayHost";

// Each TrayEntry is {kind, id, text, checked}, and separators carry an empty id and text. Only
// "lite" starts checked, so the tests see both initial toggle states.
std::vector<TrayEntry> menu_entries() {
  using Kind = TrayEntry::Kind;
  return {
      {Kind::Item, "open", "Открыть Velmora", false},
      {Kind::Item, "copy_link", "Скопировать ссылку на страницу", false},
      {Kind::Separator, "", "", false},
      {Kind::Check, "autostart", "Запускать при входе", false},
      {Kind::Check, "lite", "Упрощённая графика", true},
      {Kind::Separator, "", "", false},
      {Kind::Item, "send_log", "Отправить журнал в поддержку", false},
      {Kind::Separator, "", "", false},
      {Kind::Item, "quit", "Выход", false},
  };
}

// Each test gets a tray that is made but not yet created, so a test can adjust spec_ before
// calling create. The handlers only append to the vectors below, which tests then poll with
// run_until.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = private_bus_missing()) GTEST_SKIP() << *missing;
    if (name_has_owner(kWatcherName)) {
      GTEST_SKIP() << "the session bus is not private: " << kWatcherName << " is already served";
    }
    // The icon image is process-wide state. Resetting it to an empty Image stops a pixmap set by
    // an earlier test from leaking in. With it empty, the first test expects the default 32x32
    // pixmap.
    gtk::set_tray_icon_image(platform::Image{});
    spec_.tooltip = "Velmora";
    spec_.menu = menu_entries();
    // The handler records every id. For the two check ids it also reads item_checked from inside
    // the handler. checked_in_handler_ thereby proves whether the toggle landed before the handler
    // ran. The tray_ test guards against a call while tray_ is still unset.
    spec_.on_menu = [this](const std::string& id) {
      menu_clicks_.push_back(id);
      // What the handler reads back: the check mark has already flipped.
      if (tray_ && (id == "autostart" || id == "lite")) {
        Result<bool> checked = tray_->item_checked(id);
        checked_in_handler_.push_back(checked.ok() && *checked);
      }
    };
    spec_.on_icon = [this](const TrayIconEvent& event) { icon_events_.push_back(event); };
    // Only constructed here; each test calls create(spec_) itself, so spec_ changes such as
    // menu_on_left_click take effect.
    tray_ = gtk::make_tray();
    ASSERT_NE(tray_, nullptr);
  }

  // The icon image is reset again so that no test's image carries over into the next fixture.
  void TearDown() override {
    tray_.reset();
    host_.stop();
    gtk::set_tray_icon_image(platform::Image{});
  }

  void start_host() {
    // Runs tray_host.py and names the watcher name it is to serve. An empty returned text means
    // the host started.
    ASSERT_EQ(host_.start({python(), peer_script("tray_host.py")}, kWatcherName), "");
  }

  // Returns a reply the caller must unref, or null with the reason in *error.
  GVariant* control(const std::string& method, GVariant* parameters, const GVariantType* type,
                    std::string* error) {
    return call(kWatcherName, kControlPath, kControl, method, parameters, type, error);
  }

  std::vector<std::string> items() {
    std::string error;
    // On any failure the list is empty, which registered_item simply treats as "not registered
    // yet".
    GVariant* reply = control("Items", nullptr, G_VARIANT_TYPE("(as)"), &error);
    if (reply == nullptr) return {};
    std::vector<std::string> found;
    GVariantIter* iter = nullptr;
    // The iterator from "(as)" must be freed. The "&s" strings are borrowed from reply, so they
    // are copied into found before reply is unreffed.
    g_variant_get(reply, "(as)", &iter);
    const gchar* item = nullptr;
    while (g_variant_iter_next(iter, "&s", &item)) found.emplace_back(item);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }

  // Waits until the host lists this process's item; answers its name.
  std::string registered_item() {
    // The trailing dash keeps pid 4321 from matching another process's "-43210-" names. For
    // example "org.kde.StatusNotifierItem-4321-1" matches. rfind(prefix, 0) == 0 is a starts-with
    // test.
    const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
    std::string found;
    // If run_until gives up, found stays empty, and each test asserts on that.
    run_until([&] {
      for (const std::string& item : items()) {
        if (item.rfind(prefix, 0) == 0) found = item;
      }
      return !found.empty();
    });
    return found;
  }

  // A JSON answer of the host ("ItemProperty" or "Menu").
  nlohmann::json host_json(const std::string& method, GVariant* parameters) {
    std::string error;
    // ItemProperty and Menu both answer a single string holding JSON.
    GVariant* reply = control(method, parameters, G_VARIANT_TYPE("(s)"), &error);
    if (reply == nullptr) {
      // The failure is non-fatal and JSON null is returned, so the caller's comparisons fail
      // instead of crashing.
      ADD_FAILURE() << method << ": " << error;
      return nullptr;
    }
    const gchar* text = nullptr;
    // The text is borrowed from reply, so it must be parsed before g_variant_unref.
    g_variant_get(reply, "(&s)", &text);
    nlohmann::json value = nlohmann::json::parse(text);
    g_variant_unref(reply);
    return value;
  }

  nlohmann::json property(const std::string& item, const std::string& name) {
    return host_json("ItemProperty", g_variant_new("(ss)", item.c_str(), name.c_str()));
  }

  nlohmann::json menu(const std::string& item) {
    return host_json("Menu", g_variant_new("(s)", item.c_str()));
  }

  // The menu entry with that label as the host sees it (null if none).
  nlohmann::json entry(const std::string& item, const std::string& label) {
    // A failed menu() yields null, which iterates as empty, so the result is null as well. Labels
    // are matched exactly as the host reports them, for instance with underscores doubled.
    for (const nlohmann::json& e : menu(item)) {
      if (e["label"] == label) return e;
    }
    return nullptr;
  }

  // The host picks the entry by label. The (i) reply is discarded; only the error text matters,
  // and it is empty on success.
  std::string click(const std::string& item, const std::string& label) {
    std::string error;
    GVariant* reply = control("Click", g_variant_new("(ss)", item.c_str(), label.c_str()),
                              G_VARIANT_TYPE("(i)"), &error);
    if (reply != nullptr) g_variant_unref(reply);
    return error;
  }

  Peer host_;
  platform::TraySpec spec_;
  std::unique_ptr<platform::Tray> tray_;
  std::vector<std::string> menu_clicks_;
  // One value per click on a check item: the state read inside the handler. A failed read also
  // counts as false.
  std::vector<bool> checked_in_handler_;
  std::vector<TrayIconEvent> icon_events_;
};

TEST_F(TrayTest, RegistersWithTheWatcherAndPublishesItsProperties) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  Status created = tray_->create(spec_);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(tray_->exists());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());

  // The identifier is used for Id, IconName and the tooltip's icon name.
  const std::string identifier(config::kIdentifier);
  EXPECT_EQ(property(item, "Category"), "ApplicationStatus");
  EXPECT_EQ(property(item, "Id"), identifier);
  EXPECT_EQ(property(item, "Title"), std::string(config::kProductName));
  EXPECT_EQ(property(item, "Status"), "Active");
  EXPECT_EQ(property(item, "IconName"), identifier);
  EXPECT_EQ(property(item, "ItemIsMenu"), false);

  // IconPixmap is an array of [width, height, bytes]. 32 x 32 pixels x 4 bytes gives 4096 bytes.
  const nlohmann::json pixmaps = property(item, "IconPixmap");
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0][0], 32);
  EXPECT_EQ(pixmaps[0][1], 32);
  EXPECT_EQ(pixmaps[0][2].size(), 32u * 32u * 4u);

  // ToolTip is [icon name, pixmaps, title, description]. The title is spec_.tooltip and the
  // description stays empty.
  const nlohmann::json tooltip = property(item, "ToolTip");
  ASSERT_EQ(tooltip.size(), 4u);
  EXPECT_EQ(tooltip[0], identifier);
  EXPECT_EQ(tooltip[1], pixmaps);
  EXPECT_EQ(tooltip[2], "Velmora");
  EXPECT_EQ(tooltip[3], "");

  // The Menu property is an object path, so it starts with '/'.
  const std::string menu_path = property(item, "Menu").get<std::string>();
  EXPECT_EQ(menu_path.front(), '/');
}

TEST_F(TrayTest, IconPixmapIsArgbInNetworkByteOrder) {
  // A valid 2x1 image: two pixels of four bytes each.
  gtk::set_tray_icon_image(platform::Image{2, 1, {10, 20, 30, 40, 50, 60, 70, 80}});
  // Ignored: the size does not match the pixels.
  gtk::set_tray_icon_image(platform::Image{3, 3, {1, 2, 3, 4}});
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  // The last byte of each 4-byte pixel moves to the front. Pixel 10,20,30,40 becomes 40,10,20,30,
  // and 50,60,70,80 becomes 80,50,60,70.
  const nlohmann::json expected =
      nlohmann::json::parse("[[2, 1, [40, 10, 20, 30, 80, 50, 60, 70]]]");
  EXPECT_EQ(property(item, "IconPixmap"), expected);
  // The tooltip carries the same pixmap list as IconPixmap.
  EXPECT_EQ(property(item, "ToolTip")[1], expected);
}

TEST_F(TrayTest, IconActivationsReachTheIconHandler) {
  struct Case {
    const char* method;
    std::optional<TrayIconEvent::Button> button;
  };
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  // Activate maps to Left and SecondaryActivate to Middle. ContextMenu must produce no icon event
  // at all.
  for (const Case& c : {Case{"Activate", TrayIconEvent::Button::Left},
                        Case{"SecondaryActivate", TrayIconEvent::Button::Middle},
                        Case{"ContextMenu", std::nullopt}}) {
    SCOPED_TRACE(c.method);
    icon_events_.clear();
    std::string error;
    // CallItem makes the host invoke that method on the item. A null reply type accepts whatever
    // the host answers.
    GVariant* reply =
        control("CallItem", g_variant_new("(ss)", item.c_str(), c.method), nullptr, &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
    if (!c.button) {
      // With no event expected there is nothing to wait for, so the test waits a fixed 100 ms
      // before checking that none arrived.
      run_for(100ms);
      EXPECT_TRUE(icon_events_.empty());
      continue;
    }
    ASSERT_TRUE(run_until([&] { return !icon_events_.empty(); }));
    // Each activation yields exactly one released Click, not a press/release pair.
    ASSERT_EQ(icon_events_.size(), 1u);
    EXPECT_EQ(icon_events_[0].kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(icon_events_[0].button, *c.button);
    EXPECT_TRUE(icon_events_[0].released);
  }
  // Icon activations must never be routed to the menu handler.
  EXPECT_TRUE(menu_clicks_.empty());
}

TEST_F(TrayTest, MenuMirrorsTheEntries) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  const nlohmann::json entries = menu(item);
  const std::vector<TrayEntry> expected = menu_entries();
  // The host reports one JSON object per entry, in order, including separators. Nine are expected.
  ASSERT_EQ(entries.size(), expected.size()) << entries.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& e = entries[i];
    switch (expected[i].kind) {
      case TrayEntry::Kind::Separator:
        EXPECT_EQ(e["type"], "separator");
        break;
      case TrayEntry::Kind::Item:
        EXPECT_EQ(e["type"], "standard");
        EXPECT_EQ(e["label"], expected[i].text);
        // Plain items have an empty toggle-type. Check items have "checkmark" with toggle-state 1
        // or 0 (for example, "lite" starts at 1).
        EXPECT_EQ(e["toggle-type"], "");
        break;
      case TrayEntry::Kind::Check:
        EXPECT_EQ(e["type"], "standard");
        EXPECT_EQ(e["label"], expected[i].text);
        EXPECT_EQ(e["toggle-type"], "checkmark");
        EXPECT_EQ(e["toggle-state"], expected[i].checked ? 1 : 0);
        break;
    }
    EXPECT_EQ(e["enabled"], true);
    EXPECT_EQ(e["visible"], true);
  }
}

TEST_F(TrayTest, MenuClicksReachTheHandlerAndCheckItemsToggleFirst) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());

  // A plain item reaches the handler without touching checked_in_handler_.
  ASSERT_EQ(click(item, "Открыть Velmora"), "");
  ASSERT_TRUE(run_until([&] { return menu_clicks_.size() == 1; }));
  EXPECT_EQ(menu_clicks_.back(), "open");

  struct Case {
    const char* label;
    const char* id;
    bool after;
  };
  // Autostart starts false and goes to true, lite starts true and goes to false, then autostart
  // returns to false. This exercises both directions.
  for (const Case& c :
       {Case{"Запускать при входе", "autostart", true}, Case{"Упрощённая графика", "lite", false},
        Case{"Запускать при входе", "autostart", false}}) {
    SCOPED_TRACE(std::string(c.label) + (c.after ? " -> on" : " -> off"));
    const std::size_t before = menu_clicks_.size();
    ASSERT_EQ(click(item, c.label), "");
    ASSERT_TRUE(run_until([&] { return menu_clicks_.size() == before + 1; }));
    EXPECT_EQ(menu_clicks_.back(), c.id);
    ASSERT_FALSE(checked_in_handler_.empty());
    // The value read inside the handler must already be the flipped one.
    EXPECT_EQ(checked_in_handler_.back(), c.after);
    Result<bool> checked = tray_->item_checked(c.id);
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(*checked, c.after);
    // The host's view of the menu must agree with item_checked.
    EXPECT_EQ(entry(item, c.label)["toggle-state"], c.after ? 1 : 0);
  }
  EXPECT_TRUE(icon_events_.empty());
}

TEST_F(TrayTest, TextAndCheckChangesAreSeenThroughTheMenu) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());

  // After renaming, the old label must be gone from the host's menu.
  ASSERT_TRUE(tray_->set_item_text("open", "Velmora-u aç").ok());
  // A plain underscore stays plain (dbusmenu doubles it).
  ASSERT_TRUE(tray_->set_item_text("send_log", "log_file").ok());
  ASSERT_TRUE(tray_->set_item_checked("lite", false).ok());
  ASSERT_TRUE(tray_->set_item_checked("autostart", true).ok());

  EXPECT_FALSE(entry(item, "Velmora-u aç").is_null());
  EXPECT_TRUE(entry(item, "Открыть Velmora").is_null());
  EXPECT_FALSE(entry(item, "log__file").is_null());
  // Both set_item_checked calls invert the initial states from menu_entries.
  EXPECT_EQ(entry(item, "Упрощённая графика")["toggle-state"], 0);
  EXPECT_EQ(entry(item, "Запускать при входе")["toggle-state"], 1);
  EXPECT_EQ(tray_->item_checked("lite").value_or(true), false);
  EXPECT_EQ(tray_->item_checked("autostart").value_or(false), true);

  // Unknown ids fail for every item operation.
  EXPECT_FALSE(tray_->set_item_text("missing", "x").ok());
  EXPECT_FALSE(tray_->set_item_checked("missing", true).ok());
  EXPECT_FALSE(tray_->item_checked("missing").ok());
  // A plain item has no check state, so both reading and setting one fail.
  EXPECT_FALSE(tray_->item_checked("open").ok());
  EXPECT_FALSE(tray_->set_item_checked("quit", true).ok());
}

TEST_F(TrayTest, SetTooltipAnnouncesTheNewTooltip) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());

  int announcements = 0;
  // Counts NewToolTip signals sent by the item's bus name on the item's object path.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus(), item.c_str(), "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer count) { ++*static_cast<int*>(count); },
      &announcements, nullptr);
  // Let the match rule reach the bus before the signal is sent.
  ASSERT_TRUE(name_has_owner(item));

  // Non-ASCII text must arrive intact.
  ASSERT_TRUE(tray_->set_tooltip("Velmora — непрочитанные: 1234").ok());
  // Exactly one announcement is expected for one set_tooltip call.
  EXPECT_TRUE(run_until([&] { return announcements == 1; }));
  // Index 2 of ToolTip is the title.
  EXPECT_EQ(property(item, "ToolTip")[2], "Velmora — непрочитанные: 1234");
  g_dbus_connection_signal_unsubscribe(bus(), subscription);
}

TEST_F(TrayTest, WithoutAWatcherCreateSucceedsAndRegistersWhenOneAppears) {
  // No host is running yet, so create must still succeed and leave the item unregistered.
  Status created = tray_->create(spec_);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(tray_->exists());
  run_for(100ms);
  // has_host stays false while no watcher exists.
  EXPECT_FALSE(tray_->has_host());

  ASSERT_NO_FATAL_FAILURE(start_host());
  // Registration happens when a watcher appears after create.
  EXPECT_FALSE(registered_item().empty());
  EXPECT_TRUE(run_until([&] { return tray_->has_host(); }));

  // A watcher that goes away takes the icon with it; a restarted one gets the
  // item again.
  host_.stop();
  // has_host must drop once the watcher's process is gone.
  EXPECT_TRUE(run_until([&] { return !tray_->has_host(); }));
  ASSERT_NO_FATAL_FAILURE(start_host());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  // The re-registered item still serves its full menu.
  EXPECT_EQ(entry(item, "Выход")["type"], "standard");
  EXPECT_TRUE(run_until([&] { return tray_->has_host(); }));
}

TEST_F(TrayTest, MenuOnLeftClickMakesTheItemAMenu) {
  spec_.menu_on_left_click = true;
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(tray_->create(spec_).ok());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  // With menu_on_left_click set, ItemIsMenu turns true (it is false by default).
  EXPECT_EQ(property(item, "ItemIsMenu"), true);
}

TEST_F(TrayTest, OperationsBeforeCreateAndASecondCreateFail) {
  // Every operation before create fails, and exists() stays false.
  EXPECT_FALSE(tray_->exists());
  EXPECT_FALSE(tray_->set_tooltip("x").ok());
  EXPECT_FALSE(tray_->set_item_text("open", "x").ok());
  EXPECT_FALSE(tray_->item_checked("lite").ok());
  ASSERT_TRUE(tray_->create(spec_).ok());
  // A second create fails but leaves the first tray in place.
  EXPECT_FALSE(tray_->create(spec_).ok());
  EXPECT_TRUE(tray_->exists());
}

}  // namespace
}  // namespace velmora::dbus_test
