#include <cstddef>

#include "platform/gtk/internal.hpp"
#include "platform/gtk/session_services.hpp"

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

void use_app_icon_for_tray() {
  GdkPixbuf* icon = load_app_icon();
  if (!icon) return;
  GdkPixbuf* small = gdk_pixbuf_scale_simple(icon, 32, 32, GDK_INTERP_BILINEAR);
  g_object_unref(icon);
  if (!small) return;
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(small) ? g_object_ref(small)
                                                    : gdk_pixbuf_add_alpha(small, FALSE, 0, 0, 0);
  platform::Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  g_object_unref(small);
  set_tray_icon_image(image);
}

}  // namespace velmora::gtk
