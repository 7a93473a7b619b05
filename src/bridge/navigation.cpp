// Placeholder definitions; the real implementation replaces this file.
#include "bridge/navigation.hpp"

namespace velmora::bridge {
NewWindowRoute new_window_route(const url::Url&) { return NewWindowRoute::System; }
bool navigation_decision(const std::string&) { return true; }
void handle_new_window(const std::string&) {}
void open_external(const std::string&) {}
}  // namespace velmora::bridge
