#include <cstddef>
#include <optional>

#include "platform/gtk/internal.hpp"
#include "platform/gtk/session_services.hpp"

namespace velmora::gtk {

extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;

namespace {

platform::Image image_of(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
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
  return image;
}

}  // namespace

GdkPixbuf* window_icon_pixbuf(GdkPixbuf* icon, const std::optional<platform::Image>& badge) {
  if (!badge || badge->width <= 0 || badge->height <= 0 ||
      badge->rgba.size() != static_cast<std::size_t>(badge->width) * badge->height * 4) {
    return g_object_ref(icon);  // the plain icon
  }
  GdkPixbuf* out = gdk_pixbuf_get_has_alpha(icon) ? gdk_pixbuf_copy(icon)
                                                  : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
  const int size = gdk_pixbuf_get_width(out);
  auto* bytes = g_bytes_new(badge->rgba.data(), badge->rgba.size());
  GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, badge->width,
                                               badge->height, badge->width * 4);
  g_bytes_unref(bytes);
  // The badge, scaled to half the icon's size, in its top-right corner.
  const int target = size / 2;
  const double scale = static_cast<double>(target) / badge->width;
  gdk_pixbuf_composite(image, out, size - target, 0, target, target, size - target, 0, scale, scale,
                       GDK_INTERP_NEAREST, 255);
  g_object_unref(image);
  return out;
}

platform::Image window_icon_image(const std::optional<platform::Image>& badge) {
  GdkPixbuf* icon = load_app_icon();
  if (!icon) return {};
  GdkPixbuf* composed = window_icon_pixbuf(icon, badge);
  platform::Image image = image_of(composed);
  g_object_unref(composed);
  g_object_unref(icon);
  return image;
}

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
  platform::Image image = image_of(small);
  g_object_unref(small);
  set_tray_icon_image(image);
}

}  // namespace velmora::gtk
