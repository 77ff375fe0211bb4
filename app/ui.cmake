# The user interface: the small widget kit (ui/), the screens and dialogs,
# the application root and the app library app.so with its entry point.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg Multimedia Test)

add_library(app_ui STATIC
  ui/failure_text.cpp
  ui/icons.cpp
  ui/intervals.cpp
  ui/lifecycle.cpp
  ui/navigator.cpp
  ui/overlay.cpp
  ui/page.cpp
  ui/snack_bar.cpp
  ui/theme.cpp
  ui/widgets.cpp
)
set_target_properties(app_ui PROPERTIES AUTOMOC ON)
project_flags(app_ui)
target_include_directories(app_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_ui PUBLIC app_core Qt6::Widgets Qt6::Svg)
project_unity(app_ui)

# Screens, dialogs and the application root over the client services.
add_library(app_screens STATIC
  dialogs/block_contact_dialog.cpp
  dialogs/conversation_dialogs.cpp
  dialogs/participant_dialogs.cpp
  models/conversation_list_model.cpp
  models/message_list_model.cpp
  models/resolved_participant.cpp
  screens/auth_screen.cpp
  screens/conversation_list_view.cpp
  screens/conversations_screen.cpp
  screens/destinations.cpp
  screens/discussion_destination.cpp
  screens/device_link_screen.cpp
  screens/discussion_options.cpp
  screens/discussion_platform.cpp
  screens/discussion_screen.cpp
  screens/home_screen.cpp
  screens/message_list_view.cpp
  screens/privacy_screen.cpp
  main/merrowlantern_app.cpp
)
set_target_properties(app_screens PROPERTIES AUTOMOC ON)
project_flags(app_screens)
target_link_libraries(app_screens PUBLIC app_ui app_mls Qt6::Multimedia)
project_unity(app_screens)

# The app library, loaded by the launcher from data/app.so beside it.
add_library(app SHARED main/app_main.cpp)
project_flags(app)
target_link_libraries(app PRIVATE app_screens)
set_target_properties(app PROPERTIES
  PREFIX ""
  OUTPUT_NAME "app"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/runner/linux/data")

# Widget tests: a QApplication on the offscreen platform, the user's
# directories in a fresh temporary folder.
add_library(app_widgets_test_main STATIC tests/widgets_test_main.cpp)
project_flags(app_widgets_test_main)
target_include_directories(app_widgets_test_main PUBLIC tests)
target_link_libraries(app_widgets_test_main PUBLIC app_ui app_test_home GTest::gtest Qt6::Test)

# A test's time limit lies beyond the five-minute guard of its waits
# (tests/services_test_support.h), so that a wait that never ends reports
# itself; it is no measure of speed.
function(app_widgets_test name)
  add_executable(${name} ${ARGN})
  project_flags(${name})
  target_link_libraries(${name} PRIVATE app_widgets_test_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
endfunction()

app_widgets_test(ui_kit_test tests/ui_kit_test.cpp)

# Pictures of the screens for the documentation (scripts/screenshots).
# The conversations screen's pictures use a relay server of their own.
# No test runs it: BUILD_TOOLS=OFF leaves it out (the sanitized build).
if(BUILD_TOOLS)
  add_executable(app-screenshots tools/screenshots.cpp tools/conversations_screenshots.cpp
    tools/discussion_screenshots.cpp tools/participants_screenshots.cpp)
  project_flags(app-screenshots)
  target_link_libraries(app-screenshots PRIVATE app_screens relay_test_support)
endif()

# The root and the screens against the relay server and the real engine.
app_widgets_test(app_screens_test tests/app_screens_test.cpp)
target_link_libraries(app_screens_test PRIVATE app_screens relay_test_support)
target_compile_definitions(app_screens_test PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
add_dependencies(app_screens_test kestrelcore)

# The conversations screen against the relay server, two clients and the real engine.
app_widgets_test(conversations_screen_test tests/conversations_screen_test.cpp)
target_link_libraries(conversations_screen_test PRIVATE app_screens relay_test_support)
target_compile_definitions(conversations_screen_test PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
add_dependencies(conversations_screen_test kestrelcore)

# The discussion screen against the relay server, two clients and the real engine.
app_widgets_test(discussion_screen_test tests/discussion_screen_test.cpp)
target_link_libraries(discussion_screen_test PRIVATE app_screens relay_test_support)
target_compile_definitions(discussion_screen_test PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
add_dependencies(discussion_screen_test kestrelcore)

# The device, privacy and discussion-settings screens against the relay server.
app_widgets_test(participants_screens_test tests/participants_screens_test.cpp)
target_link_libraries(participants_screens_test PRIVATE app_screens relay_test_support)
target_compile_definitions(participants_screens_test PRIVATE KESTREL_TEST_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
add_dependencies(participants_screens_test kestrelcore)
