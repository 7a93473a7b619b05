// Toolkit start-up, the main loop, and the smaller desktop services.
#include <fmt/format.h>
#include <glib-unix.h>

#include <filesystem>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/log.hpp"
#include "tray/strings.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {
namespace {

using velmora::Status;

std::string identifier() { return std::string(config::kIdentifier); }

gboolean on_terminate(gpointer) {
  // A session ending or `kill` counts as leaving: keep the geometry.
  save_window_state();
  if (state().loop) g_main_loop_quit(state().loop);
  return G_SOURCE_CONTINUE;
}

class PathsService final : public platform::Paths {
 public:
  Result<std::filesystem::path> config_dir() override {
    return base(g_get_user_config_dir()) / identifier();
  }
  Result<std::filesystem::path> log_dir() override {
    return base(g_get_user_state_dir()) / identifier() / "logs";
  }
  Result<std::filesystem::path> download_dir() override {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir && *dir) return std::filesystem::path(dir);
    return base(g_get_home_dir()) / "Downloads";
  }

 private:
  static std::filesystem::path base(const char* dir) { return dir ? dir : ""; }
};

class OpenerService final : public platform::Opener {
 public:
  Status open(const std::string& address) override {
    GError* error = nullptr;
    GAppLaunchContext* context = g_app_launch_context_new();
    apply_env_to_launch(context);
    const bool launched = g_app_info_launch_default_for_uri(address.c_str(), context, &error);
    g_object_unref(context);
    if (!launched) {
      std::string message = error ? error->message : "no handler";
      g_clear_error(&error);
      return fail(message);
    }
    return {};
  }
};

class ClipboardService final : public platform::Clipboard {
 public:
  Status write_text(const std::string& text) override {
    return on_main([&]() -> Status {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return fail("no clipboard");
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      return {};
    });
  }
};

class DialogsService final : public platform::Dialogs {
 public:
  Status ask_yes_no(const std::string& caption, const std::string& text,
                    std::function<void(bool)> answer) override {
    return on_main([&]() -> Status {
      GtkWidget* dialog =
          gtk_message_dialog_new(state().window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                 GTK_BUTTONS_YES_NO, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
      connect_answer(dialog, GTK_RESPONSE_YES, std::move(answer));
      gtk_window_present(GTK_WINDOW(dialog));
      return {};
    });
  }

  Status ask_media_permission(const std::string& site, platform::PermissionKind kind,
                              std::function<void(bool)> answer) override {
    return on_main([&]() -> Status {
      const tray::MediaPromptTexts& texts = tray::media_prompt_texts(tray::current_locale());
      std::string text = fmt::format(
          fmt::runtime(kind == platform::PermissionKind::Camera ? texts.camera_question
                                                                : texts.microphone_question),
          site);
      GtkWidget* dialog =
          gtk_message_dialog_new(state().window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_NONE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
      // Alt and the first letter answers, as Yes and No do in the quit question.
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), button_label(texts.allow).c_str(),
                             GTK_RESPONSE_ACCEPT, button_label(texts.block).c_str(),
                             GTK_RESPONSE_REJECT, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
      connect_answer(dialog, GTK_RESPONSE_ACCEPT, std::move(answer));
      gtk_window_present(GTK_WINDOW(dialog));
      return {};
    });
  }

 private:
  struct Pending {
    int yes;
    std::function<void(bool)> answer;
  };

  static void connect_answer(GtkWidget* dialog, int yes, std::function<void(bool)> answer) {
    auto* pending = new Pending{yes, std::move(answer)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          auto answer = std::move(p->answer);
          bool yes = response == p->yes;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (answer) answer(yes);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags(0));
  }
};

}  // namespace

void route_toolkit_messages() {
  g_log_set_writer_func(
      [](GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
         gpointer data) -> GLogWriterOutput {
        const char* domain = nullptr;
        std::string message;
        for (gsize i = 0; i < n_fields; ++i) {
          const std::string_view key(fields[i].key);
          if (key == "GLIB_DOMAIN") {
            domain = static_cast<const char*>(fields[i].value);
          } else if (key == "MESSAGE") {
            message = fields[i].length < 0
                          ? std::string(static_cast<const char*>(fields[i].value))
                          : std::string(static_cast<const char*>(fields[i].value),
                                        static_cast<std::size_t>(fields[i].length));
          }
        }
        log::Level level = log::Level::Debug;
        if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
          level = log::Level::Error;
        } else if (flags & G_LOG_LEVEL_WARNING) {
          level = log::Level::Warn;
        } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
          level = log::Level::Info;
        }
        // Debug messages stay with GLib (G_MESSAGES_DEBUG); the log drops them.
        if (level != log::Level::Debug) {
          log::write(level, domain && *domain ? domain : "glib", message);
        }
        // Standard error and GLib's own handling (fatal levels) as before.
        return g_log_writer_default(flags, fields, n_fields, data);
      },
      nullptr, nullptr);
}

void prepare_process() {
  route_toolkit_messages();
  // Notifications, launcher entries and windows group under the identifier.
  g_set_prgname(config::kIdentifier.data());
  g_set_application_name(std::string(config::kProductName).c_str());
  gdk_set_program_class(config::kIdentifier.data());
  prepare_environment();
}

void start_web_engine() { web_context(); }

bool init_toolkit(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) return false;
  // The desktop's theme, also where GTK_THEME chose it.
  apply_theme(platform::Theme::System);
  follow_settings_portal();
  return true;
}

void setup_window_state(const std::filesystem::path& config_dir) {
  state().state_file = config_dir / app::kWindowStateFile;
  state().window_states = app::load_window_states(state().state_file);
}

int run_main_loop() {
  auto& s = state();
  s.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);
  g_main_loop_run(s.loop);
  // Answers already given (a tray menu click that quit) reach their callers
  // before the process ends.
  if (auto bus = session_bus()) g_dbus_connection_flush_sync(*bus, nullptr, nullptr);
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  return s.exit_code;
}

std::unique_ptr<platform::Paths> make_paths() { return std::make_unique<PathsService>(); }
std::unique_ptr<platform::Opener> make_opener() { return std::make_unique<OpenerService>(); }
std::unique_ptr<platform::Clipboard> make_clipboard() {
  return std::make_unique<ClipboardService>();
}
std::unique_ptr<platform::Dialogs> make_dialogs(platform::Shell&) {
  auto dialogs = std::make_unique<DialogsService>();
  state().dialogs = dialogs.get();
  return dialogs;
}

std::optional<bool> transparency_off() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

}  // namespace velmora::gtk
