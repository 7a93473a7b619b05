#include "app/hidden_memory.hpp"

#ifndef VELMORA_HIDDEN_RELEASE_SECONDS
#error "VELMORA_HIDDEN_RELEASE_SECONDS must give the release delay in seconds"
#endif

namespace velmora::app {

std::chrono::seconds hidden_release_delay() {
  return std::chrono::seconds(VELMORA_HIDDEN_RELEASE_SECONDS);
}

}  // namespace velmora::app
