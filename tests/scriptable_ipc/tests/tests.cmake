# The scriptable library's own tests: the script, the wire helpers and the log
# format against the core; routing, refusal and the automatic replier through
# the built library. Paths are taken from this file's folder.
set(scriptable_tests_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(scriptable_core_tests
  ${scriptable_tests_dir}/script_test.cpp ${scriptable_tests_dir}/message_view_test.cpp)
target_link_libraries(scriptable_core_tests PRIVATE wtlipc32_core GTest::gtest_main)
target_include_directories(scriptable_core_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/include)
talven_warnings(scriptable_core_tests)
gtest_discover_tests(scriptable_core_tests DISCOVERY_MODE PRE_TEST)

add_executable(scriptable_library_tests ${scriptable_tests_dir}/library_test.cpp)
target_link_libraries(scriptable_library_tests PRIVATE wtlipc32 GTest::gtest_main)
target_include_directories(scriptable_library_tests PRIVATE ${PROJECT_SOURCE_DIR}/messaging/include)
# Beside the library it links: Windows finds a DLL in the program's
# directory, and bin/ holds the networked one.
set_target_properties(scriptable_library_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/scriptable)
talven_warnings(scriptable_library_tests)
gtest_discover_tests(scriptable_library_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS concurrency)
