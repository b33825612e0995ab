# Helpers shared by every component's CMakeLists.txt.

# m71k_library(<name> SOURCES ... [DEPS ...]): a static component library,
# position independent and with hidden visibility so it can be linked into
# the shared deliverables without leaking symbols.
function(m71k_library name)
	cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
	add_library(${name} STATIC ${ARG_SOURCES})
	target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
	set_target_properties(${name} PROPERTIES
		CXX_VISIBILITY_PRESET hidden
		VISIBILITY_INLINES_HIDDEN ON)
	target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# m71k_test(<name> SOURCES ... DEPS ...): a GoogleTest program registered
# with ctest. Each test case runs in its own temporary directories (see
# tests/support/testenv.h), so ctest -j is safe.
function(m71k_test name)
	cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
	add_executable(${name} ${ARG_SOURCES})
	target_link_libraries(${name} PRIVATE ${ARG_DEPS} m71k_testsupport GTest::gtest GTest::gmock)
	if(NOT ARG_TIMEOUT)
		set(ARG_TIMEOUT 300)
	endif()
	gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# m71k_fuzz_smoke(<target> SEEDS <folder> [ARGS ...]): runs a libFuzzer
# target as a test for M71K_FUZZ_SECONDS from its committed seeds. New
# inputs go to a corpus folder in the build tree, never into the sources;
# a finding (crash, leak, time-out) fails the test and leaves its input
# beside the corpus.
function(m71k_fuzz_smoke target)
	cmake_parse_arguments(ARG "" "SEEDS" "ARGS" ${ARGN})
	set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
	file(MAKE_DIRECTORY ${corpus})
	add_test(NAME ${target}_smoke
		COMMAND ${target} -max_total_time=${M71K_FUZZ_SECONDS} -rss_limit_mb=1024 -print_final_stats=1
			${ARG_ARGS} -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${corpus} ${ARG_SEEDS})
	math(EXPR limit "${M71K_FUZZ_SECONDS} * 3 + 60")
	set_tests_properties(${target}_smoke PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# clang checks the lock rules written with lld/core/thread_annotations.h
# (GUARDED_BY, REQUIRES, ACQUIRED_BEFORE); other compilers ignore them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
	add_compile_options(-Wthread-safety)
endif()
