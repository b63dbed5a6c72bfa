# "NetMgr" in-process over the scriptable messaging library.
add_executable(netmgr_tests ${CMAKE_CURRENT_LIST_DIR}/netmgr_node_tests.cpp)
target_link_libraries(netmgr_tests PRIVATE agent_core wtlipc32 GTest::gtest_main)
# The binding loads the library beside the program: the scriptable one lives
# apart from the networked one in bin/.
set_target_properties(netmgr_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/scriptable)
talven_warnings(netmgr_tests)
gtest_discover_tests(netmgr_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS concurrency TIMEOUT 120)

# Two whole agents on one real nats-server, once the networked library, the
# server fixture and the agent's process helpers are there.
if(TARGET wtlipc32_nats AND TARGET nats_server_fixture AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/child.cpp)
  add_executable(netmgr_process_tests ${CMAKE_CURRENT_LIST_DIR}/netmgr_process_tests.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/child.cpp)
  target_compile_definitions(netmgr_process_tests PRIVATE
    SVCAGENTD_PATH="$<TARGET_FILE:svcagentd>"
    SVCDOWN_PATH="$<TARGET_FILE:svcdown>"
    NATS_LIBRARY_PATH="$<TARGET_FILE:wtlipc32_nats>")
  target_link_libraries(netmgr_process_tests PRIVATE agent_core nats_server_fixture
    GTest::gtest_main)
  add_dependencies(netmgr_process_tests svcagentd svcdown wtlipc32_nats)
  talven_warnings(netmgr_process_tests)
  gtest_discover_tests(netmgr_process_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS concurrency TIMEOUT 180)
endif()
