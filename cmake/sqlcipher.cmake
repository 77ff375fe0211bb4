# SQLCipher 4 amalgamation (pinned npm tarball unpacked by scripts/setup).
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(Threads REQUIRED)
set(SQLCIPHER_DIR "${THIRD_PARTY_DIR}/sqlcipher")
if(NOT EXISTS "${SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation missing in ${SQLCIPHER_DIR}: run scripts/setup")
endif()
add_library(sqlcipher STATIC "${SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher
  PRIVATE
    _GNU_SOURCE
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_OMIT_LOAD_EXTENSION
  PUBLIC
    SQLITE_HAS_CODEC)
# The amalgamation uses uint64_t in its codec without including <stdint.h>.
target_compile_options(sqlcipher PRIVATE -w -include stdint.h)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
