# The engine binding: locates and loads libkestrelcore.so at run time (it is
# not linked), checks the interface's content hash, and calls the engine
# through the shared operation table and one-shot reply ports.
add_library(app_engine_binding STATIC
  engine_binding/stub.cpp
)
project_flags(app_engine_binding)
target_include_directories(app_engine_binding PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_engine_binding
  PUBLIC app_core mls_base
  PRIVATE kestrel_interface bridge_runtime_qt ${CMAKE_DL_LIBS}
)
