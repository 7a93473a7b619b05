#include <cstddef>

#include "platform/gtk/internal.hpp"

namespace velmora::gtk {

extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;

GdkPixbuf* load_app_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, kAppIconPng, kAppIconPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace velmora::gtk
