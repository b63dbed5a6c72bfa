# "NetMgr" in-process over the scriptable messaging library.
add_executable(netmgr_tests ${CMAKE_CURRENT_LIST_DIR}/netmgr_node_tests.cpp)
target_link_libraries(netmgr_tests PRIVATE agent_core wtlipc32 GTest::gtest_main)
# The binding loads the library beside the program: the scriptable one lives
# apart from the networked one in bin/.
set_target_properties(netmgr_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/scriptable)
talven_warnings(netmgr_tests)
gtest_discover_tests(netmgr_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS concurrency TIMEOUT 120)
