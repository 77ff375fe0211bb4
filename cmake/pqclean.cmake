# PQClean "clean" ML-KEM and ML-DSA sources (pinned npm tarball unpacked by scripts/setup).
# The library does not include PQClean's randombytes: whoever links it
# provides PQCLEAN_randombytes (the MLS crypto provider routes it to its own
# generator so key generation can run derandomised).
set(PQCLEAN_DIR "${THIRD_PARTY_DIR}/pqclean")
if(NOT EXISTS "${PQCLEAN_DIR}/common/fips202.c")
  message(FATAL_ERROR "PQClean sources missing in ${PQCLEAN_DIR}: run scripts/setup")
endif()
set(pqclean_sources "${PQCLEAN_DIR}/common/fips202.c" "${PQCLEAN_DIR}/common/sha2.c"
                    "${PQCLEAN_DIR}/common/sp800-185.c")
set(pqclean_includes "${PQCLEAN_DIR}/common")
add_library(pqclean STATIC)
foreach(scheme crypto_kem/ml-kem-512 crypto_kem/ml-kem-768 crypto_kem/ml-kem-1024
               crypto_sign/ml-dsa-44 crypto_sign/ml-dsa-65 crypto_sign/ml-dsa-87)
  string(REPLACE "/" "_" lib "${scheme}")
  string(REPLACE "-" "_" lib "${lib}")
  file(GLOB srcs "${PQCLEAN_DIR}/${scheme}/clean/*.c")
  # Each scheme's headers share names with the others': build it on its own.
  add_library(pqclean_${lib} OBJECT ${srcs})
  target_include_directories(pqclean_${lib} PRIVATE "${PQCLEAN_DIR}/${scheme}/clean" "${PQCLEAN_DIR}/common")
  target_compile_options(pqclean_${lib} PRIVATE -w -O2)
  set_target_properties(pqclean_${lib} PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
  target_sources(pqclean PRIVATE $<TARGET_OBJECTS:pqclean_${lib}>)
endforeach()
target_sources(pqclean PRIVATE ${pqclean_sources})
target_include_directories(pqclean PRIVATE "${PQCLEAN_DIR}/common")
target_compile_options(pqclean PRIVATE -w -O2)
# Public headers: each scheme's api.h, reachable as <ml-kem-768/clean/api.h> etc.
target_include_directories(pqclean SYSTEM INTERFACE "${PQCLEAN_DIR}/crypto_kem" "${PQCLEAN_DIR}/crypto_sign"
                                                    "${PQCLEAN_DIR}/common")
set_target_properties(pqclean PROPERTIES POSITION_INDEPENDENT_CODE ON LINKER_LANGUAGE C)

# The operating system's random source for PQClean, for code that needs no
# deterministic key generation (the build smoke test).
add_library(pqclean_osrandom STATIC "${PQCLEAN_DIR}/common/randombytes.c")
target_compile_options(pqclean_osrandom PRIVATE -w)
set_target_properties(pqclean_osrandom PROPERTIES POSITION_INDEPENDENT_CODE ON)
