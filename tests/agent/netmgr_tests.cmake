# "NetMgr" in-process over the scriptable messaging library. Included from
# this folder's CMakeLists.txt; self-contained, so it compiles the node's own
# source rather than depending on how the agent is put together.
add_executable(netmgr_tests
  ${CMAKE_CURRENT_LIST_DIR}/netmgr_node_tests.cpp
  ${PROJECT_SOURCE_DIR}/agent/src/netmgr_node.cpp)
target_include_directories(netmgr_tests PRIVATE ${PROJECT_SOURCE_DIR}/agent/src)
target_link_libraries(netmgr_tests PRIVATE messaging wtlipc32 GTest::gtest_main)
talven_warnings(netmgr_tests)
gtest_discover_tests(netmgr_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS concurrency TIMEOUT 120)
