# The backend exports the SANE entry points and nothing else: each as
# sane_m71k_* (for SANE's dynamic loader) and unprefixed (for front ends
# that load it directly), plus sane_strstatus.
# cmake -DLIBRARY=<libsane-m71k.so.1> -DNM=<nm> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
	string(REGEX REPLACE "^.* " "" name "${line}")
	list(APPEND names ${name})
endforeach()
list(SORT names)
set(entries init exit get_devices open close get_option_descriptor control_option get_parameters start read
	cancel set_io_mode get_select_fd)
set(expected sane_strstatus)
foreach(e IN LISTS entries)
	list(APPEND expected sane_${e} sane_m71k_${e})
endforeach()
list(SORT expected)
if(NOT names STREQUAL expected)
	message(FATAL_ERROR "exports differ:\n  got      ${names}\n  expected ${expected}")
endif()
