# The engine binding: locates and loads libkestrelcore.so at run time (it is
# not linked), checks the interface's content hash, and calls the engine
# through the shared operation table and one-shot reply ports.
add_library(app_engine_binding STATIC
  engine_binding/binding_handler.cpp
  engine_binding/decoders.cpp
  engine_binding/engine_errors.cpp
  engine_binding/engine_lib.cpp
  engine_binding/operations.cpp
)
project_flags(app_engine_binding)
target_include_directories(app_engine_binding PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_engine_binding
  PUBLIC app_core mls_base kestrel_interface bridge_runtime_qt
  PRIVATE ${CMAKE_DL_LIBS}
)
project_unity(app_engine_binding)

# The binding over the testing variant of the engine library.
add_executable(engine_binding_test tests/engine_binding_test.cpp)
project_flags(engine_binding_test)
target_include_directories(engine_binding_test PRIVATE tests)
target_link_libraries(engine_binding_test PRIVATE app_engine_binding kestrel_test_folder GTest::gtest GTest::gmock ${CMAKE_DL_LIBS})
target_compile_definitions(engine_binding_test PRIVATE
  KESTRELCORE_TESTING_PATH="$<TARGET_FILE:kestrelcore_testing>")
add_dependencies(engine_binding_test kestrelcore_testing)
gtest_discover_tests(engine_binding_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# Before and during initialisation, in a folder whose neighbour "lib" holds
# no library.
add_executable(engine_binding_load_test tests/engine_binding_load_test.cpp)
project_flags(engine_binding_load_test)
target_include_directories(engine_binding_load_test PRIVATE tests)
target_link_libraries(engine_binding_load_test PRIVATE app_engine_binding GTest::gtest GTest::gmock ${CMAKE_DL_LIBS})
target_compile_definitions(engine_binding_load_test PRIVATE KESTRELCORE_PATH="$<TARGET_FILE:kestrelcore>")
set_target_properties(engine_binding_load_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/tests")
add_dependencies(engine_binding_load_test kestrelcore)
gtest_discover_tests(engine_binding_load_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# Test programs that may load the testing variant of the engine library
# (app/tests/engine_clock.h: the engines' clock moved forward): its folder
# as KESTREL_TESTING_LIBRARY_DIR, and the program built into a folder whose
# neighbour "lib" holds no engine library, since the binding looks there
# before the folder a test names (a program in build/app would find
# build/lib's real library first).
function(app_testing_engine_library target)
  target_compile_definitions(${target} PRIVATE KESTREL_TESTING_LIBRARY_DIR="${KESTREL_TESTING_LIBRARY_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/tests")
  add_dependencies(${target} kestrelcore_testing)
endfunction()

# The engines' clock moved ninety days through the binding: lifetimes of key
# packages and of the leaves of a group.
add_executable(engine_clock_test tests/engine_clock_test.cpp)
project_flags(engine_clock_test)
target_include_directories(engine_clock_test PRIVATE tests)
target_link_libraries(engine_clock_test PRIVATE app_engine_binding kestrel_test_folder GTest::gtest GTest::gmock
                                                ${CMAKE_DL_LIBS})
app_testing_engine_library(engine_clock_test)
gtest_discover_tests(engine_clock_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The real library found beside the program's folder (build/lib), and by
# its bare name through the program's run path.
add_executable(engine_binding_e2e_test tests/engine_binding_e2e_test.cpp)
project_flags(engine_binding_e2e_test)
target_include_directories(engine_binding_e2e_test PRIVATE tests)
target_link_libraries(engine_binding_e2e_test PRIVATE app_engine_binding kestrel_test_folder GTest::gtest GTest::gmock)
target_compile_definitions(engine_binding_e2e_test PRIVATE
  KESTREL_LIBRARY_DIR="$<TARGET_FILE_DIR:kestrelcore>")
set_target_properties(engine_binding_e2e_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin"
  BUILD_RPATH "$<TARGET_FILE_DIR:kestrelcore>")
add_dependencies(engine_binding_e2e_test kestrelcore)
gtest_discover_tests(engine_binding_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
