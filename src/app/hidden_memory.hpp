// Memory while the window waits in the tray: once it has stayed hidden for a
// while, the web view keeps less memory; showing the window gives it back
// its usual caches. The page keeps running throughout (notifications, calls).
#pragma once

#include <chrono>

namespace velmora::app {

// The window was hidden (closed to the tray, or a start with --hidden).
// `after` is how long it must stay hidden; zero turns the release off.
void window_hidden(std::chrono::seconds after);
// The window was shown again.
void window_shown();

// Whether the web view is now asked to keep less memory.
bool memory_lowered();

// How long the window stays hidden before the release (zero: never). It is
// compiled on its own (hidden_release.cpp, with the build's setting) and
// linked into each program, so that a test build of the client can carry a
// short one.
std::chrono::seconds hidden_release_delay();

}  // namespace velmora::app
