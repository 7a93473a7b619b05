#include "app/release_key.hpp"

#ifndef VELMORA_RELEASE_KEY
#error "VELMORA_RELEASE_KEY must name the release key (Base64 of a minisign public-key file)"
#endif

namespace velmora::app {

std::string_view release_public_key() { return VELMORA_RELEASE_KEY; }

}  // namespace velmora::app
