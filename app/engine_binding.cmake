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

# The binding over the testing variant of the engine library.
add_executable(engine_binding_test tests/engine_binding_test.cpp)
project_flags(engine_binding_test)
target_include_directories(engine_binding_test PRIVATE tests)
target_link_libraries(engine_binding_test PRIVATE app_engine_binding GTest::gtest GTest::gmock ${CMAKE_DL_LIBS})
target_compile_definitions(engine_binding_test PRIVATE
  KESTRELCORE_TESTING_PATH="$<TARGET_FILE:kestrelcore_testing>")
add_dependencies(engine_binding_test kestrelcore_testing)
gtest_discover_tests(engine_binding_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
