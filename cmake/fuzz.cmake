# libFuzzer targets and their regression replays.
#
# add_fuzz_target(NAME SOURCES ... LIBRARIES ... [SEEDS seed-maker-target])
# - with BUILD_FUZZERS (clang): NAME is a libFuzzer program (the code it links
#   carries coverage hooks, see the top-level file) and joins the `fuzzers`
#   target; scripts/fuzz runs each for a bounded time;
# - in every build: NAME_replay runs the target's entry point once on each
#   input of fuzz/regressions/NAME (inputs that once crashed it) and on the
#   seeds its seed maker writes, as the ctest test NAME_regressions.
# A seed maker (add_fuzz_seeds) is a plain program that writes real encodings
# into the folder it is given.
set(FUZZ_REGRESSIONS_DIR "${CMAKE_SOURCE_DIR}/fuzz/regressions")
add_custom_target(fuzzers)
# Seed makers and replays are test drivers: compiled like the test programs
# (PROJECT_TEST_CODE, see project_test_targets). The replays share one copy
# of their main, made with the first of them (after the sanitizer flags are
# set).

function(add_fuzz_seeds name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${S_SOURCES})
  project_flags(${name})
  target_link_libraries(${name} PRIVATE ${S_LIBRARIES})
  set_property(TARGET ${name} PROPERTY PROJECT_TEST_CODE ON)
  if(BUILD_FUZZERS)
    add_dependencies(fuzzers ${name})
  endif()
endfunction()

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBRARIES" ${ARGN})
  if(BUILD_FUZZERS)
    add_executable(${name} ${F_SOURCES})
    project_flags(${name})
    target_link_libraries(${name} PRIVATE ${F_LIBRARIES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    set_property(GLOBAL APPEND PROPERTY FUZZ_TARGETS "${name}:${F_SEEDS}")
  else()
    if(NOT TARGET fuzz_replay_main)
      add_library(fuzz_replay_main OBJECT "${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp")
      project_flags(fuzz_replay_main)
      set_property(TARGET fuzz_replay_main PROPERTY PROJECT_TEST_CODE ON)
    endif()
    add_executable(${name}_replay ${F_SOURCES})
    project_flags(${name}_replay)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBRARIES} fuzz_replay_main)
    set_property(TARGET ${name}_replay PROPERTY PROJECT_TEST_CODE ON)
    set(inputs "${FUZZ_REGRESSIONS_DIR}/${name}")
    if(F_SEEDS)
      set(seeds "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
      add_test(NAME ${name}_regressions
               COMMAND sh -c "rm -rf \"$2\" && mkdir -p \"$2\" && \"$0\" \"$2\" && \"$1\" \"$3\" \"$2\""
                       "$<TARGET_FILE:${F_SEEDS}>" "$<TARGET_FILE:${name}_replay>" "${seeds}" "${inputs}")
    else()
      add_test(NAME ${name}_regressions COMMAND ${name}_replay "${inputs}")
    endif()
  endif()
endfunction()

# Writes build/fuzz_targets.txt for scripts/fuzz: one line per fuzz program,
# "name program [seed-maker]". Called once every target is defined.
function(write_fuzz_target_list)
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY FUZZ_TARGETS)
  set(content "")
  foreach(entry IN LISTS targets)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(LENGTH parts n)
    set(line "${name} $<TARGET_FILE:${name}>")
    if(n GREATER 1)
      list(GET parts 1 seeds)
      if(seeds)
        string(APPEND line " $<TARGET_FILE:${seeds}>")
      endif()
    endif()
    string(APPEND content "${line}\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${content}")
endfunction()
