// F6 in the main window, as browsers have it: from the page to the first of
// the client's bars around it that takes the keyboard, on to the next bar,
// and from the last one back to the page.
#pragma once

#include <cstddef>
#include <vector>

namespace velmora::app {

// The bars to offer the keyboard to, in order, for an F6 pressed now;
// `holding` has one entry per bar shown (top to bottom): whether the
// keyboard is inside it. The page gets the keyboard when none of these
// bars takes it (and at once when the list is empty).
std::vector<std::size_t> f6_stops(const std::vector<bool>& holding);

}  // namespace velmora::app
