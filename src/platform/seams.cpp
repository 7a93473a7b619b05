#include "platform/seams.hpp"

namespace velmora::platform {

Services& services() {
  static Services instance;
  return instance;
}

}  // namespace velmora::platform
