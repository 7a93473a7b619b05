# Differential test of the URL parser against Node's built-in URL class.
# Node is looked up when the test runs; without it the test is skipped (in CI,
# CI=true, a skip fails: tests/common/ci_skips.cpp).
find_program(VELMORA_NODE_EXECUTABLE node)
if(NOT VELMORA_NODE_EXECUTABLE)
  set(VELMORA_NODE_EXECUTABLE node)
endif()

add_executable(velmora_url_differential ${CMAKE_CURRENT_LIST_DIR}/url_node_diff_test.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/common/ci_skips.cpp)
target_link_libraries(velmora_url_differential PRIVATE velmora_platform GTest::gtest_main)
target_compile_definitions(velmora_url_differential PRIVATE
  VELMORA_NODE_EXECUTABLE="${VELMORA_NODE_EXECUTABLE}"
  VELMORA_URL_NODE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/node_url.js")
velmora_strict(velmora_url_differential)

add_test(NAME url.differential.node COMMAND velmora_url_differential)
set_tests_properties(url.differential.node PROPERTIES
  LABELS differential
  SKIP_REGULAR_EXPRESSION "velmora-tests: [0-9]+ skipped"
  TIMEOUT 300)
