# Shared build settings and the helpers every module uses.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# asio picks its allocator by whether <cstdlib> already said aligned_alloc exists; that depends on
# include order and differs between files, which mixes allocation functions. Fix it once for all.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(TOVRELIN_WERROR)
  add_compile_options(-Werror)
endif()
if(TOVRELIN_HARDENING AND NOT TOVRELIN_SANITIZE AND NOT TOVRELIN_TSAN AND NOT TOVRELIN_FUZZ)
  # The hardening Debian's dpkg-buildflags gives packages, for the builds it does not flag itself:
  # checked buffer functions (they need the optimiser, so not in a Debug build), stack protectors,
  # and a read-only relocation table bound at start. The sanitizer and fuzz builds bring their own
  # checks and stay without.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2> -fstack-protector-strong
                      -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
if(TOVRELIN_SANITIZE)
  # Without the dynamic-type check (vptr): it probes an object's memory through a pipe, so in a test
  # that runs the whole process out of descriptors (the listeners' back-off tests) every object any
  # thread checks meanwhile is reported as one of an invalid type.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
endif()
if(TOVRELIN_TSAN)
  # Data races between the threads of the services (main loop, serial queues, capture, D-Bus and
  # PipeWire threads). It cannot be combined with AddressSanitizer, so it is a build of its own.
  if(TOVRELIN_SANITIZE)
    message(FATAL_ERROR "TOVRELIN_TSAN and TOVRELIN_SANITIZE exclude each other")
  endif()
  # g++ warns of every atomic_thread_fence, which ThreadSanitizer does not model; asio's handlers
  # have them in every translation unit that posts work.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(TOVRELIN_FUZZ)
  # Every library gets libFuzzer's coverage instrumentation, not only the *_fuzz.cpp entry points:
  # without it the fuzzer cannot see which branches of the decoders an input reached.
  set(ignore_list ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_ignore.txt)
  # Neither ninja nor ccache takes the list for an input of the compiles, so an edit of it would
  # rebuild nothing, or come back from the cache as before. Its hash on the command line makes
  # ninja rebuild (CMake runs again when the list changes), and ccache hashes the list itself.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ignore_list})
  file(SHA256 ${ignore_list} ignore_list_hash)
  string(SUBSTRING ${ignore_list_hash} 0 16 ignore_list_hash)
  if(TOVRELIN_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_EXTRAFILES=${ignore_list} ${TOVRELIN_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_EXTRAFILES=${ignore_list} ${TOVRELIN_CCACHE})
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=${ignore_list}
                      -DTOVRELIN_FUZZ_IGNORE_LIST=${ignore_list_hash})
endif()
if(TOVRELIN_TESTS AND NOT TOVRELIN_TEST_MODULES)
  # The ignore list above, checked with clang in every test build (which itself may use another
  # compiler): our callables inlined into std templates keep their coverage, std's own lookups do not.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME FuzzCoverageIgnoreList
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_ignore_check.py
                   ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_ignore.txt
                   ${CMAKE_CURRENT_LIST_DIR}/fuzz_coverage_ignore_fixture.cpp)
  set_tests_properties(FuzzCoverageIgnoreList PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# tovrelin_library(<module> SOURCES ... [DEPS ...])
# One static library per module, named tovrelin_<module>, with src/ on the include path.
function(tovrelin_library module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A module whose code has not landed yet still gives dependents a library to link.
    set(placeholder ${CMAKE_BINARY_DIR}/generated/empty_${module}.cpp)
    file(WRITE ${placeholder} "// no sources yet\n")
    set(ARG_SOURCES ${placeholder})
  endif()
  add_library(tovrelin_${module} STATIC ${ARG_SOURCES})
  target_include_directories(tovrelin_${module} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tovrelin_${module} PUBLIC ${ARG_DEPS})
  tovrelin_module_table(tovrelin_${module} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# tovrelin_module_table(<name> SOURCES ... DEPS ...)
# For the module dependency check: where a library (or a program made of its own folder) lives,
# what it declares it uses and what it compiles.
function(tovrelin_module_table name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(used "")
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^tovrelin_")
      list(APPEND used ${dep})
    endif()
  endforeach()
  list(JOIN used "," used)
  list(JOIN ARG_SOURCES "," sources)
  set_property(GLOBAL APPEND PROPERTY TOVRELIN_MODULE_TABLE "${name}|${folder}|${used}|${sources}")
endfunction()

# tovrelin_tests(<module> SOURCES ... [DEPS ...] [COMPONENT <label> <gtest filter>]...)
# One test executable per module (<module>_tests), registered with CTest. Tests that need a real
# component carry that component's label: by default a test suite whose name starts with Sshd,
# Netns, X11, Pulse, Dbus or Tmux gets the label sshd, netns, x11, pulse, dbus or tmux; COMPONENT
# adds other groups by gtest filter. Every other test is labelled "unit".
function(tovrelin_tests module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;COMPONENT" ${ARGN})
  if(NOT TOVRELIN_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  if(TOVRELIN_TEST_MODULES AND NOT module IN_LIST TOVRELIN_TEST_MODULES)
    return()
  endif()
  set(target ${module}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/base/testing/test_main.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest)
  target_compile_definitions(${target} PRIVATE
    TOVRELIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOVRELIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TOVRELIN_TOOLS_DIR="${TOVRELIN_TOOLS_DIR}")
  set(excluded "")
  list(APPEND ARG_COMPONENT sshd "Sshd*" netns "Netns*" x11 "X11*" pulse "Pulse*" dbus "Dbus*" tmux "Tmux*")
  list(LENGTH ARG_COMPONENT count)
  set(index 0)
  while(index LESS count)
    list(GET ARG_COMPONENT ${index} label)
    math(EXPR next "${index} + 1")
    list(GET ARG_COMPONENT ${next} filter)
    # Floods and kill loops load the whole machine; they run alone so that the tests beside them
    # are not starved past their own bounded waits. So does the whole application under Xvfb: a
    # sanitizer build of it starting beside a full parallel run has missed its own bounded waits.
    # GNOME Shell draws without a GPU: several at once starve each other's startup.
    set(serial FALSE)
    if(label STREQUAL "load" OR label STREQUAL "app-x11" OR label STREQUAL "gnome-shell")
      set(serial TRUE)
    endif()
    # A test belongs to the first group whose filter it matches.
    set(group_filter "${filter}")
    if(NOT excluded STREQUAL "")
      string(SUBSTRING "${excluded}" 1 -1 earlier)
      set(group_filter "${filter}-${earlier}")
    endif()
    gtest_discover_tests(${target} TEST_FILTER "${group_filter}" DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}" TIMEOUT 600 RUN_SERIAL ${serial})
    set(excluded "${excluded}:${filter}")
    math(EXPR index "${index} + 2")
  endwhile()
  if(excluded STREQUAL "")
    set(unit_filter "*")
  else()
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    set(unit_filter "-${excluded}")
  endif()
  gtest_discover_tests(${target} TEST_FILTER "${unit_filter}" DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# tovrelin_benchmark(<name> SOURCES ... DEPS ...)
function(tovrelin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tovrelin_fuzz(<name> SOURCES ... DEPS ...)
# A libFuzzer target (a source defining LLVMFuzzerTestOneInput). With the "fuzz" preset (clang,
# TOVRELIN_FUZZ) it is a real fuzzer; in the test build the same entry point runs under a small
# driver that feeds it a bounded number of random and mutated inputs, registered with CTest
# (label "fuzz"), so every target keeps compiling and survives a short smoke run in CI. The target's
# seed corpus fuzz_corpus/<name>/ beside its source (when there is one) is run first, so the smoke
# run always goes through the deep paths the seeds reach.
function(tovrelin_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TOVRELIN_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(TOVRELIN_TESTS)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/src/base/testing/fuzz_driver.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set(corpus "")
    foreach(source ${ARG_SOURCES})
      get_filename_component(folder ${source} DIRECTORY)
      if(folder STREQUAL "")
        set(folder ${CMAKE_CURRENT_SOURCE_DIR})
      endif()
      if(IS_DIRECTORY ${folder}/fuzz_corpus/${name})
        set(corpus ${folder}/fuzz_corpus/${name})
      endif()
    endforeach()
    add_test(NAME ${name} COMMAND ${name} --runs=20000 ${corpus})
    # A fixed amount of work: on a busy machine with few processors the slowest targets have taken
    # over four minutes, so the bound is generous.
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  endif()
endfunction()

# tovrelin_module(<module> DEPS ... [TEST_DEPS ...])
# The usual module: every *.cpp of the folder (except *_test.cpp and *_fuzz.cpp) makes the
# library tovrelin_<module>; every *_test.cpp goes into <module>_tests; every <stem>_fuzz.cpp
# becomes the fuzz target <stem>_fuzz. COMPONENT is handed on to tovrelin_tests.
function(tovrelin_module module)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;COMPONENT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  tovrelin_library(${module} SOURCES ${sources} DEPS ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  tovrelin_tests(${module} SOURCES ${tests} DEPS tovrelin_${module} ${ARG_TEST_DEPS} COMPONENT ${ARG_COMPONENT})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(TOVRELIN_TESTS AND TOVRELIN_TEST_MODULES AND NOT module IN_LIST TOVRELIN_TEST_MODULES)
    set(fuzzers "")
  endif()
  foreach(fuzzer ${fuzzers})
    get_filename_component(stem ${fuzzer} NAME_WE)
    tovrelin_fuzz(${stem} SOURCES ${fuzzer} DEPS tovrelin_${module} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
