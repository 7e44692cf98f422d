# Makes a delay-import library for one DLL from MinGW's ordinary import library of it: the
# functions it exports are the import library's __imp_ symbols, written as a .def file that
# dlltool turns into a library whose calls load the DLL at their first use.
#   cmake -DNM=... -DDLLTOOL=... -DIMPORT=libx.a -DDLL=x.dll -DOUT=libx_delay.a -P delay-import.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -g --defined-only ${IMPORT} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${IMPORT}")
endif()
string(REGEX MATCHALL "[^\n]* I __imp_[^\n]*" _imports "${_symbols}")
set(_def "LIBRARY ${DLL}\nEXPORTS\n")
set(_seen)
foreach(_line ${_imports})
  string(REGEX REPLACE ".* I __imp_" "" _name "${_line}")
  if(NOT _name IN_LIST _seen)
    list(APPEND _seen ${_name})
    string(APPEND _def "  ${_name}\n")
  endif()
endforeach()
list(LENGTH _seen _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "${IMPORT} names no function of ${DLL}")
endif()
get_filename_component(_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
file(WRITE ${OUT}.def "${_def}")
# Made in its folder under its bare name, which names its symbols (__DELAY_IMPORT_DESCRIPTOR_...).
get_filename_component(_name ${OUT} NAME)
execute_process(COMMAND ${DLLTOOL} --input-def ${_name}.def --dllname ${DLL} --output-delaylib ${_name}
                WORKING_DIRECTORY ${_dir} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${OUT}: ${_err}")
endif()
