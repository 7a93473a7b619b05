// Copying the page link to the clipboard.
#pragma once

namespace velmora::bridge {

void copy_page_link();

}  // namespace velmora::bridge
