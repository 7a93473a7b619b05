// /usr/libexec/velmora/install-update PACKAGE SIGNATURE: the privileged
// install helper of the client's updates, started through pkexec under the
// polkit action az.velmora.intranet.install-update. The release key and the
// package name are built in; nothing but the two files comes from the caller.
#include <string>

#include "app/release_key.hpp"
#include "platform/gtk/tools/update_helper.hpp"

int main(int argc, char** argv) {
  velmora::helper::Config config;
  config.public_key = std::string(velmora::app::release_public_key());
  config.package_name = VELMORA_PACKAGE_NAME;
  return velmora::helper::helper_main(config, argc, argv);
}
