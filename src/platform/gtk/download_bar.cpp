// Downloads the user can see: one bar per download at the window's bottom
// edge with the file name, progress and Cancel; when it ends, Open and Show
// in folder, or what went wrong. Counting running downloads stays with the
// portable download tracking; this only shows them.
#include <fmt/format.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <string>

#include "platform/gtk/internal.hpp"
#include "platform/log.hpp"
#include "tray/desktop_strings.hpp"
#include "webview/downloads.hpp"

namespace velmora::gtk {
namespace {

using tray::DesktopText;

// Response ids given to the bar's own buttons; any other id, such as the one the built-in close
// button sends, lands in the default branch of on_response.
enum Response { kCancel = 1, kOpen = 2, kShowInFolder = 3 };

// The column that holds every download bar, set by attach_download_bar; while it is still null,
// show_download shows nothing.
GtkWidget*& downloads_box() {
  static GtkWidget* box = nullptr;
  return box;
}

// One download's bar and its widgets. show_download allocates it, every signal handler gets it as
// data, and on_row_destroyed deletes it when the bar is destroyed; it also holds its own reference
// to the download.
struct Row {
  WebKitDownload* download = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* cancel = nullptr;
  GtkWidget* open = nullptr;
  GtkWidget* show = nullptr;
  GtkWidget* close = nullptr;  // the bar's own close button
  std::string path;            // where it is written, once known
  // cancelled picks the Cancelled text over Failed in ended(); ended makes ended() run once even
  // if more than one end signal arrives.
  bool cancelled = false;
  bool ended = false;
};

// Turns a local path into a file URI; when GLib cannot convert the path, the answer is an empty
// string, never null.
std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Opens a URI with the desktop's default handler, in a launch context that apply_env_to_launch
// adjusts so the started program does not inherit this process's own variables; a failure is only
// logged.
void launch(const std::string& uri) {
  GError* error = nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  apply_env_to_launch(context);
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    log::warn(log::kTargetDownloads,
              fmt::format("файл не открыт: {}", error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
}

// The desktop's file manager selects the file; without one the folder opens.
void show_in_folder(const std::string& path) {
  // The folder's URI is the fallback: it is opened with launch when the file manager call fails.
  const std::string folder = file_uri(std::filesystem::path(path).parent_path().string());
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  // Asks the session bus's FileManager1 service to select the file, waiting up to 10000 ms. The
  // call is asynchronous, so the fallback URI travels to the callback in a heap string that the
  // callback takes over and frees.
  g_dbus_connection_call(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), "org.freedesktop.FileManager1",
      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer data) {
        // Owning the string here frees it on both the success and the fallback branch.
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        if (reply) {
          g_variant_unref(reply);
        } else {
          launch(*folder);
        }
        // Drops the connection reference that g_bus_get_sync returned when the call was made.
        g_object_unref(bus);
      },
      new std::string(folder));
}

// The status is a notification for screen readers: read out when it shows,
// whether the user is in the bar or in the page.
void set_status(Row* row, DesktopText key) {
  // Copied into a std::string so GTK gets a terminated C string.
  gtk_label_set_text(GTK_LABEL(row->status), std::string(tray::desktop_text(key)).c_str());
  gtk_widget_show(row->status);
}

// Moves a bar from running to its end state, only on the first call; `failed` covers both a
// reported failure and a body that arrived short.
void ended(Row* row, bool failed) {
  if (row->ended) return;
  row->ended = true;
  // Cancel pressed from the keyboard is about to be hidden with the focus.
  return_focus_to_page(row->cancel);
  // The close button no longer cancels anything, so its accessible text loses the running-download
  // description set in show_download.
  if (row->close) {
    set_accessible_text(row->close, tray::desktop_text(DesktopText::BarClose));
  }
  gtk_widget_hide(row->progress);
  gtk_widget_hide(row->cancel);
  // A cancelled or failed download gets a warning bar and no Open or Show in folder, and its
  // partial file is deleted once its path is known.
  if (row->cancelled || failed) {
    set_status(row, row->cancelled ? DesktopText::DownloadCancelled : DesktopText::DownloadFailed);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(row->bar), GTK_MESSAGE_WARNING);
    // Nothing half-written is left behind.
    if (!row->path.empty()) g_unlink(row->path.c_str());
    return;
  }
  // Only a whole download reaches here, and only then are Open and Show in folder offered.
  set_status(row, DesktopText::DownloadFinished);
  gtk_widget_show(row->open);
  gtk_widget_show(row->show);
  webview::announce_finished_download(std::filesystem::path(row->path).filename().string());
}

// The file's name names the bar and its progress for screen readers too.
void set_name(Row* row, const std::string& name) {
  gtk_label_set_text(GTK_LABEL(row->name), name.c_str());
  set_accessible_text(row->progress, name);
  set_accessible_text(row->bar, name);
}

void on_destination(WebKitDownload*, gchar* destination, gpointer data) {
  auto* row = static_cast<Row*>(data);
  gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
  row->path = path ? path : destination;
  g_free(path);
  set_name(row, std::filesystem::path(row->path).filename().string());
}

// The engine's estimate is a fraction between 0 and 1, passed straight to the bar.
void on_progress(WebKitDownload* download, GParamSpec*, gpointer data) {
  auto* row = static_cast<Row*>(data);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row->progress),
                                webkit_download_get_estimated_progress(download));
}

// An error that says the user cancelled marks the row cancelled, so the status reads Cancelled
// even when the cancel did not come from this bar.
void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* row = static_cast<Row*>(data);
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    row->cancelled = true;
  }
  ended(row, true);
}

// Finished does not prove the body is whole: webview::download_complete compares the announced
// length (0 when there is no response) with the bytes received, and a short body ends as failed.
void on_finished(WebKitDownload* download, gpointer data) {
  guint64 expected = 0;
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    expected = webkit_uri_response_get_content_length(response);
  }
  const bool whole =
      webview::download_complete(expected, webkit_download_get_received_data_length(download));
  ended(static_cast<Row*>(data), !whole);
}

void on_response(GtkInfoBar*, gint response, gpointer data) {
  auto* row = static_cast<Row*>(data);
  switch (response) {
    case kCancel:
      row->cancelled = true;
      webkit_download_cancel(row->download);
      break;
    case kOpen:
      if (!row->path.empty()) launch(file_uri(row->path));
      break;
    case kShowInFolder:
      if (!row->path.empty()) show_in_folder(row->path);
      break;
    // The close button, or any unknown id: a running download is cancelled first, then focus goes
    // back to the page before the bar is destroyed; destroying it runs on_row_destroyed, so `row`
    // must not be used after this.
    default:  // closed
      if (!row->ended) {
        row->cancelled = true;
        webkit_download_cancel(row->download);
      }
      return_focus_to_page(row->bar);
      gtk_widget_destroy(row->bar);
      break;
  }
}

// Disconnects every download handler that carries this row so later download signals never reach a
// freed row, then drops the reference taken in show_download.
void on_row_destroyed(GtkWidget*, gpointer data) {
  auto* row = static_cast<Row*>(data);
  g_signal_handlers_disconnect_by_data(row->download, row);
  g_object_unref(row->download);
  delete row;
}

}  // namespace

// Packs the empty column into `box` and records it; show_download depends on this having run
// first.
void attach_download_bar(GtkWidget* box) {
  GtkWidget* downloads = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_name(downloads, "velmora-downloads");
  gtk_box_pack_start(GTK_BOX(box), downloads, FALSE, FALSE, 0);
  gtk_widget_show(downloads);
  downloads_box() = downloads;
}

void show_download(WebKitDownload* download) {
  GtkWidget* box = downloads_box();
  if (!box) return;
  auto* row = new Row;
  // The bar keeps its own reference so the download lives as long as the row.
  row->download = WEBKIT_DOWNLOAD(g_object_ref(download));

  row->bar = gtk_info_bar_new();
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(row->bar), TRUE);
  GtkWidget* content = gtk_info_bar_get_content_area(GTK_INFO_BAR(row->bar));
  GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  row->name = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(row->name), 0);
  gtk_label_set_ellipsize(GTK_LABEL(row->name), PANGO_ELLIPSIZE_MIDDLE);
  row->status = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(row->status), 0);
  // The notification role is what makes the text set_status writes get read out.
  set_accessible_role(row->status, ATK_ROLE_NOTIFICATION);
  row->progress = gtk_progress_bar_new();
  // 240 pixels wide; -1 leaves the height at its natural size.
  gtk_widget_set_size_request(row->progress, 240, -1);
  gtk_box_pack_start(GTK_BOX(text), row->name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(text), row->progress, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(text), row->status, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), text, TRUE, TRUE, 0);

  // Each button reports its Response id through the bar's response signal.
  row->cancel = gtk_info_bar_add_button(
      GTK_INFO_BAR(row->bar), button_label(tray::desktop_text(DesktopText::DownloadCancel)).c_str(),
      kCancel);
  row->open = gtk_info_bar_add_button(
      GTK_INFO_BAR(row->bar), button_label(tray::desktop_text(DesktopText::DownloadOpen)).c_str(),
      kOpen);
  row->show = gtk_info_bar_add_button(
      GTK_INFO_BAR(row->bar),
      button_label(tray::desktop_text(DesktopText::DownloadShowInFolder)).c_str(), kShowInFolder);

  // Closing a running download cancels it: its close button says so.
  row->close = info_bar_close_button(GTK_INFO_BAR(row->bar));
  set_accessible_text(row->close, tray::desktop_text(DesktopText::BarClose),
                      tray::desktop_text(DesktopText::DownloadCloseRunning));

  // The first name is the server's suggestion cut to its last component, so "dir/b.zip" shows
  // "b.zip"; on_destination later replaces it with the real file's name.
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const char* suggested = webkit_uri_response_get_suggested_filename(response)) {
      set_name(row, std::filesystem::path(suggested).filename().string());
    }
  }
  // All handlers share the row; on_row_destroyed removes the download's handlers by that same data
  // pointer.
  g_signal_connect(download, "created-destination", G_CALLBACK(on_destination), row);
  g_signal_connect(download, "notify::estimated-progress", G_CALLBACK(on_progress), row);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), row);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), row);
  g_signal_connect(row->bar, "response", G_CALLBACK(on_response), row);
  g_signal_connect(row->bar, "destroy", G_CALLBACK(on_row_destroyed), row);

  // show_all, then hiding the status and the end buttons, leaves only name, progress, Cancel and
  // close visible while the download runs.
  gtk_widget_show_all(row->bar);
  gtk_widget_hide(row->status);
  gtk_widget_hide(row->open);
  gtk_widget_hide(row->show);
  gtk_box_pack_start(GTK_BOX(box), row->bar, FALSE, FALSE, 0);
}

}  // namespace velmora::gtk
