#include "app/focus_cycle.hpp"

namespace velmora::app {

std::vector<std::size_t> f6_stops(const std::vector<bool>& holding) {
  // After the last bar that holds the keyboard (a bar inside a bar counts
  // as the inner one); from the page, every bar.
  std::size_t first = 0;
  for (std::size_t i = 0; i < holding.size(); ++i) {
    if (holding[i]) first = i + 1;
  }
  std::vector<std::size_t> stops;
  for (std::size_t i = first; i < holding.size(); ++i) stops.push_back(i);
  return stops;
}

}  // namespace velmora::app
