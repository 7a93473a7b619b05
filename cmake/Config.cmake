# Turns the deployment cache variables into a generated header.
function(velmora_cxx_string_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(APPEND items "\"${item}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

velmora_cxx_string_list(VELMORA_PORTAL_HOSTS_CXX ${VELMORA_PORTAL_HOSTS})
velmora_cxx_string_list(VELMORA_SIGNIN_HOSTS_CXX ${VELMORA_SIGNIN_HOSTS})
list(LENGTH VELMORA_PORTAL_HOSTS VELMORA_PORTAL_HOST_COUNT)
list(LENGTH VELMORA_SIGNIN_HOSTS VELMORA_SIGNIN_HOST_COUNT)
configure_file(${PROJECT_SOURCE_DIR}/cmake/config.hpp.in
               ${PROJECT_BINARY_DIR}/generated/velmora/config.hpp @ONLY)
