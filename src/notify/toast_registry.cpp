#include "notify/toast_registry.hpp"

#include <algorithm>
#include <utility>

namespace velmora::notify {
namespace {

constexpr char kSeparator = '|';

}  // namespace

ToastRegistry::ToastRegistry(std::string run, std::size_t kept)
    : run_(std::move(run)), kept_(std::max<std::size_t>(kept, 1)) {}

std::string ToastRegistry::next_id() const { return run_ + "." + std::to_string(next_); }

std::string ToastRegistry::add(Handler handler, std::shared_ptr<void> keep_alive) {
  std::string id = next_id();
  ++next_;
  while (entries_.size() >= kept_) entries_.pop_front();
  entries_.push_back({id, std::move(handler), std::move(keep_alive), false});
  return id;
}

ToastRegistry::Routed ToastRegistry::activate(std::string_view id,
                                              const platform::ToastActivation& activation) {
  auto entry =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (entry == entries_.end()) return Routed::Unknown;
  if (entry->activated) return Routed::Duplicate;
  entry->activated = true;
  // The handler may show further toasts (and so change the list): take it out first.
  Handler handler = std::move(entry->handler);
  entry->handler = nullptr;
  std::shared_ptr<void> keep_alive = std::move(entry->keep_alive);
  entry->keep_alive.reset();
  if (handler) handler(activation);
  return Routed::Handled;
}

std::size_t ToastRegistry::live() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.activated; }));
}

std::string with_toast_identity(std::string_view xml, std::string_view id) {
  // The builder escapes every double quote of the texts, so these attribute
  // openings occur only as the attributes themselves.
  static constexpr std::string_view kOpenings[] = {" launch=\"", " arguments=\""};
  std::string out;
  out.reserve(xml.size() + 8 * (id.size() + 1));
  std::size_t pos = 0;
  while (pos < xml.size()) {
    std::size_t next = std::string_view::npos;
    std::size_t length = 0;
    for (std::string_view opening : kOpenings) {
      const std::size_t at = xml.find(opening, pos);
      if (at < next) {
        next = at;
        length = opening.size();
      }
    }
    if (next == std::string_view::npos) {
      out.append(xml.substr(pos));
      break;
    }
    out.append(xml.substr(pos, next + length - pos));
    out.append(id);
    out.push_back(kSeparator);
    pos = next + length;
  }
  return out;
}

ToastArguments split_toast_arguments(std::string_view arguments) {
  const std::size_t separator = arguments.find(kSeparator);
  if (separator == std::string_view::npos) return {{}, std::string(arguments)};
  return {std::string(arguments.substr(0, separator)),
          std::string(arguments.substr(separator + 1))};
}

}  // namespace velmora::notify
