# Client services: message archive, attachments, conversation rules and the
# background and notification policies.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

add_library(app_services STATIC
  core/storage/aes_gcm.cpp
  core/context/app_paths.cpp
  core/attachments/attachment_export.cpp
  core/attachments/attachment_service.cpp
  core/background/background_wake_coordinator.cpp
  core/context/client_context.cpp
  core/conversations/conversation_members.cpp
  core/conversations/conversation_search.cpp
  core/conversations/conversation_visibility_filter.cpp
  core/conversations/invite_claims.cpp
  core/base/json_values.cpp
  core/storage/local_message_store.cpp
  core/storage/private_files.cpp
  core/background/method_channel.cpp
  core/context/mls_receive_lifecycle.cpp
  core/background/private_background_sync.cpp
  core/background/private_notifications.cpp
  core/background/private_notifications_channel.cpp
  core/background/remote_push_consent.cpp
  core/background/unifiedpush_private.cpp
  core/background/unifiedpush_revocation_journal.cpp
  core/conversations/view_once_policy.cpp
)
project_flags(app_services)
target_include_directories(app_services PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_services PUBLIC app_core mls_base Qt6::Gui OpenSSL::Crypto)
project_unity(app_services)

# Tests share a main that isolates the user's directories and runs an event loop.
add_library(app_test_home STATIC tests/test_home.cpp)
project_flags(app_test_home)
target_include_directories(app_test_home PUBLIC tests)
target_link_libraries(app_test_home PUBLIC app_services kestrel_test_folder)
add_library(app_services_test_main STATIC tests/services_test_main.cpp)
project_flags(app_services_test_main)
target_link_libraries(app_services_test_main PUBLIC app_test_home GTest::gtest)

function(app_services_test name)
  add_executable(${name} ${ARGN})
  project_flags(${name})
  target_link_libraries(${name} PRIVATE app_services_test_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

app_services_test(local_message_store_test tests/local_message_store_test.cpp)
app_services_test(json_values_test tests/json_values_test.cpp)
app_services_test(conversation_rules_test tests/conversation_rules_test.cpp)
app_services_test(notification_policies_test tests/notification_policies_test.cpp)
app_services_test(attachment_files_test tests/attachment_files_test.cpp)
app_services_test(attachment_service_test tests/attachment_service_test.cpp)
target_link_libraries(attachment_service_test PRIVATE relay_test_support)
app_services_test(unifiedpush_private_test tests/unifiedpush_private_test.cpp)
target_link_libraries(unifiedpush_private_test PRIVATE relay_test_support)

# Cost of one append to archives of 10, 1000 and 5000 messages (not in ctest;
# run it in a session with a Secret Service).
if(BUILD_BENCHMARKS)
  add_executable(local_message_store_bench tests/local_message_store_bench.cpp)
  project_flags(local_message_store_bench)
  target_include_directories(local_message_store_bench PRIVATE tests)
  target_link_libraries(local_message_store_bench PRIVATE app_services benchmark::benchmark)
endif()
