# Helpers shared by every component's CMakeLists.txt.

# m71k_component_enabled(<folder> <out-var>): whether a component is part of
# this build (M71K_COMPONENTS empty means all of them).
function(m71k_component_enabled comp out)
	if(NOT M71K_COMPONENTS)
		set(${out} TRUE PARENT_SCOPE)
	elseif(comp IN_LIST M71K_COMPONENTS)
		set(${out} TRUE PARENT_SCOPE)
	else()
		set(${out} FALSE PARENT_SCOPE)
	endif()
endfunction()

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
