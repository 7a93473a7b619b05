// The public key that signs the client's releases. It is compiled on its own
// (release_key.cpp, with the key of the build's settings) and linked into each
// program, so that a test build of the client can carry a key of its own.
#pragma once

#include <string_view>

namespace velmora::app {

// The Base64 text of the minisign public-key file.
std::string_view release_public_key();

}  // namespace velmora::app
