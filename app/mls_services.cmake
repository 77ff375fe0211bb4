# The MLS client services: identity, readiness, the receive pass, sending and
# the group changes of conversations, over the engine binding.
add_library(app_mls STATIC
  core/mls_identity.cpp
  core/mls_service.cpp
  core/mls_receive.cpp
  core/mls_groups.cpp
)
project_flags(app_mls)
target_include_directories(app_mls PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(app_mls PUBLIC app_services app_engine_binding)

app_services_test(mls_lifecycle_test tests/mls_lifecycle_test.cpp)
