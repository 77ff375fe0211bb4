# The user interface: the small widget kit (ui/), the screens and dialogs,
# the application root and the app library app.so with its entry point.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg Test)

add_library(app_ui STATIC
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

# Widget tests: a QApplication on the offscreen platform, the user's
# directories in a fresh temporary folder.
add_library(app_widgets_test_main STATIC tests/widgets_test_main.cpp)
project_flags(app_widgets_test_main)
target_include_directories(app_widgets_test_main PUBLIC tests)
target_link_libraries(app_widgets_test_main PUBLIC app_ui app_services GTest::gtest Qt6::Test)

function(app_widgets_test name)
  add_executable(${name} ${ARGN})
  project_flags(${name})
  target_link_libraries(${name} PRIVATE app_widgets_test_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endfunction()

app_widgets_test(ui_kit_test tests/ui_kit_test.cpp)
