# The MLS client services: identity, readiness, the receive pass, sending and
# the group changes of conversations, over the engine binding.
add_library(app_mls STATIC
  core/mls/mls_identity.cpp
  core/mls/mls_service.cpp
  core/mls/mls_receive.cpp
  core/mls/mls_groups.cpp
  core/mls/commit_order.cpp
  core/mls/pending_commits.cpp
  core/mls/group_info_checks.cpp
  core/mls/waiting_sends.cpp
)
project_flags(app_mls)
target_include_directories(app_mls PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_mls PUBLIC app_services app_engine_binding)
project_unity(app_mls)

app_services_test(mls_lifecycle_test tests/mls_lifecycle_test.cpp)
app_services_test(mls_rules_test tests/mls_rules_test.cpp)
target_link_libraries(mls_rules_test PRIVATE app_mls app_loopback_stub)

# Headless clients against the relay server and the real engine library: the
# services end to end, and a hostile relay or member against a group. Their
# time limit lies beyond the guard of the tests' waits (see app_widgets_test).
function(mls_scenario_test name)
  add_executable(${name} tests/${name}.cpp)
  project_flags(${name})
  target_link_libraries(${name} PRIVATE app_services_test_main GTest::gmock app_mls relay_test_support kestrel_interface
                                ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
  add_dependencies(${name} kestrelcore)
  # Built beside the testing engine library's folder: a test may move the
  # engines' clock.
  app_testing_engine_library(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
mls_scenario_test(mls_service_test)
mls_scenario_test(mls_hostile_test)
# Its hostile member makes MLS messages by hand.
target_link_libraries(mls_hostile_test PRIVATE mls_hand_made)
mls_scenario_test(mls_order_test)
mls_scenario_test(mls_lifetime_test)
mls_scenario_test(mls_chain_test)
mls_scenario_test(mls_send_test)

# One receive pass over 1000 envelopes beside process_message alone (not in
# ctest; run it in a session with a Secret Service).
if(BUILD_BENCHMARKS)
  add_executable(mls_receive_bench tests/mls_receive_bench.cpp)
  project_flags(mls_receive_bench)
  target_include_directories(mls_receive_bench PRIVATE tests)
  target_link_libraries(mls_receive_bench PRIVATE app_mls app_test_home relay_test_support benchmark::benchmark GTest::gtest)
  target_compile_definitions(mls_receive_bench PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
  add_dependencies(mls_receive_bench kestrelcore)
endif()

# Receive passes killed at random moments (child processes of the test).
add_executable(mls_receive_crash_test tests/mls_receive_crash_test.cpp)
project_flags(mls_receive_crash_test)
target_link_libraries(mls_receive_crash_test PRIVATE app_test_home GTest::gtest app_mls relay_test_support kestrel_interface)
target_compile_definitions(mls_receive_crash_test PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
add_dependencies(mls_receive_crash_test kestrelcore)
app_testing_engine_library(mls_receive_crash_test)
gtest_discover_tests(mls_receive_crash_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
