# The Windows build, without the window: what the layers that have a Windows side need of the
# system, and their tests, run by ctest under Wine. Included from the top CMakeLists.txt when
# building for Windows, once those layers are declared.

# SHA-256 and the random names of new files come from BCrypt; TLS from Schannel, its
# certificates checked by the system's chain engine; the monitoring's HTTP from WinHTTP.
# The loader looks for a DLL that is not one of Windows' KnownDLLs beside the program before
# System32, so a DLL planted in the program's folder would run in the nightly task as SYSTEM.
# Those four are therefore delay-loaded: each is loaded at its first call, after the program's
# first act has restricted every later load to System32 (LoadLibrariesFromSystemOnly). Their
# delay-import libraries are made here from MinGW's own import libraries, whose symbols name
# every function the DLL exports.
find_program(TAVIK_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
find_program(TAVIK_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
set(TAVIK_DELAYED_DLLS bcrypt secur32 crypt32 winhttp)
set(_delayed_libs)
foreach(_dll ${TAVIK_DELAYED_DLLS})
  find_library(_import_${_dll} NAMES lib${_dll}.a ${_dll} REQUIRED)
  set(_delay ${CMAKE_BINARY_DIR}/delayimp/lib${_dll}_delay.a)
  add_custom_command(
    OUTPUT ${_delay}
    COMMAND ${CMAKE_COMMAND} -DNM=${TAVIK_NM} -DDLLTOOL=${TAVIK_DLLTOOL} -DIMPORT=${_import_${_dll}}
            -DDLL=${_dll}.dll -DOUT=${_delay} -P ${CMAKE_SOURCE_DIR}/cmake/delay-import.cmake
    DEPENDS ${_import_${_dll}} ${CMAKE_SOURCE_DIR}/cmake/delay-import.cmake
    COMMENT "Delay-import library for ${_dll}.dll")
  list(APPEND _delayed_libs ${_delay})
endforeach()
add_custom_target(tavik_delayimp DEPENDS ${_delayed_libs})
add_dependencies(tavik_platform tavik_delayimp)
target_link_libraries(tavik_platform PUBLIC ws2_32 shell32 ole32 ${_delayed_libs})

# SQLite, compiled into the program from the upstream tarball of Debian's source package, which
# scripts/setup-windows.sh fetches into its cache: Windows has no SQLite of its own, and the
# history file is the same on both systems. Debian ships SQLite's whole source tree, from which
# its own build makes the one-file amalgamation (a host compiler and tclsh); a tarball that holds
# the amalgamation already is used as it is.
enable_language(C)
if(DEFINED ENV{TAVIK_SQLITE_CACHE})
  set(_sqlite_cache_default $ENV{TAVIK_SQLITE_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_sqlite_cache_default $ENV{XDG_CACHE_HOME}/tavik/sqlite3)
else()
  set(_sqlite_cache_default $ENV{HOME}/.cache/tavik/sqlite3)
endif()
set(TAVIK_SQLITE_CACHE ${_sqlite_cache_default} CACHE PATH "Folder holding Debian's sqlite3 source package")
set(_sqlite ${CMAKE_BINARY_DIR}/sqlite)
if(NOT EXISTS ${_sqlite}/amalgamation/sqlite3.c)
  file(GLOB _sqlite_orig ${TAVIK_SQLITE_CACHE}/sqlite3_*.orig.tar.*)
  list(FILTER _sqlite_orig EXCLUDE REGEX "\\.orig-")
  if(NOT _sqlite_orig)
    message(FATAL_ERROR "No sqlite3 source package in ${TAVIK_SQLITE_CACHE}: run scripts/setup-windows.sh")
  endif()
  list(GET _sqlite_orig 0 _sqlite_orig)
  message(STATUS "SQLite: making the amalgamation from ${_sqlite_orig}")
  file(REMOVE_RECURSE ${_sqlite})
  file(ARCHIVE_EXTRACT INPUT ${_sqlite_orig} DESTINATION ${_sqlite}/source)
  file(GLOB _sqlite_top LIST_DIRECTORIES true ${_sqlite}/source/*)
  list(GET _sqlite_top 0 _sqlite_top)
  file(MAKE_DIRECTORY ${_sqlite}/build)
  if(EXISTS ${_sqlite_top}/sqlite3.c)
    file(COPY ${_sqlite_top}/sqlite3.c ${_sqlite_top}/sqlite3.h DESTINATION ${_sqlite}/build)
  else()
    # The host's own compiler builds the generators: the cross compiler's settings stay out.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CFLAGS --unset=CPPFLAGS --unset=LDFLAGS
              sh ${_sqlite_top}/configure --disable-tcl
      WORKING_DIRECTORY ${_sqlite}/build RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(_rc EQUAL 0)
      execute_process(COMMAND make sqlite3.c WORKING_DIRECTORY ${_sqlite}/build RESULT_VARIABLE _rc
                      OUTPUT_QUIET ERROR_VARIABLE _err)
    endif()
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_sqlite}/build/sqlite3.c)
      message(FATAL_ERROR "Cannot make SQLite's amalgamation (needs cc, make and tclsh):\n${_err}")
    endif()
  endif()
  file(COPY ${_sqlite}/build/sqlite3.c ${_sqlite}/build/sqlite3.h DESTINATION ${_sqlite}/amalgamation)
  file(REMOVE_RECURSE ${_sqlite}/source ${_sqlite}/build)
endif()
add_library(tavik_sqlite STATIC ${_sqlite}/amalgamation/sqlite3.c)
# SQLite's own code, built as its makers build it: its warnings are not ours to fix.
target_compile_options(tavik_sqlite PRIVATE -w)
target_compile_definitions(tavik_sqlite PRIVATE SQLITE_OMIT_LOAD_EXTENSION)
target_include_directories(tavik_sqlite SYSTEM PUBLIC ${_sqlite}/amalgamation)
target_link_libraries(tavik_history PUBLIC tavik_sqlite)

# The program without its window: every command, the unattended run and the pre-check. Linked
# statically (the toolchain's -static), so it needs no DLL beyond Windows' own.
add_executable(TavikBackupCopy app/console/main.cpp)
target_link_libraries(TavikBackupCopy PRIVATE tavik_app)

if(NOT TAVIK_BUILD_TESTS)
  return()
endif()
enable_testing()
# Debian has no GoogleTest built for MinGW, only its sources.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(tavik_testsupport STATIC tests/support/TestSupport.cpp tests/support/win/TestSupportOs.cpp
                                     tests/support/win/LoopbackOs.cpp tests/support/SmtpServers.cpp
                                     tests/support/win/ServerOs.cpp tests/support/win/ProgramRunOs.cpp)
target_include_directories(tavik_testsupport PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tavik_testsupport PUBLIC tavik_platform GTest::gtest GTest::gmock ws2_32)
target_compile_definitions(tavik_testsupport PUBLIC
  TAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The same test sources as on Linux, those whose units build here (not the copier's read-back
# and faults, the manifest's flush, the safe files' names nor the TLS deadline's, which stand in
# for the C library's own calls: Windows makes other calls, linked in statically), and windows/, what only Windows has. The servers the mail tests
# talk to are the Linux machine's python and openssl, which Wine starts. Each program is one ctest
# test: listing their cases would start Wine once more for each at build time.
set(_tavik_windows_tests
    platform/test_IniFile platform/test_System platform/test_Files platform/test_Socket
    platform/test_PeerCertificate
    QorvLib/test_QorvCrypt QorvLib/test_QorvFiles QorvLib/test_QorvLogger QorvLib/test_FileCopier
    mail/test_VumAttFile mail/test_VumMIME mail/test_VumMsg mail/test_VumSMTP mail/test_SmtpRealServer
    notify/test_NotifierStore notify/test_FuzzFindings notify/test_NotifierSend
    notify/test_NotifierTls
    core/test_JobSettings core/test_Manifest core/test_DiskIdentity history/test_History run/test_RunFrame
    run/test_Report commands/test_HistoryCommands
    commands/test_SettingsCommands commands/test_SmtpTranscript windows/test_WindowsRuns
    windows/test_WindowsProgram core/test_Rotation history/test_Monitoring run/test_HistoryRuns)
foreach(_t ${_tavik_windows_tests})
  string(REPLACE "/" "_" _exe ${_t})
  add_executable(${_exe} tests/${_t}.cpp)
  get_filename_component(_dir ${_t} DIRECTORY)
  set(_lib tavik_platform)
  if(_dir STREQUAL "QorvLib")
    set(_lib tavik_qorv)
  elseif(_dir STREQUAL "mail")
    set(_lib tavik_mail)
  elseif(_dir STREQUAL "notify")
    set(_lib tavik_notify)
  elseif(_dir MATCHES "^(core|history|run|commands|windows)$")
    # Tests of the program's rooms may drive a whole run, so each links everything but the window.
    set(_lib tavik_app)
  endif()
  target_link_libraries(${_exe} PRIVATE ${_lib} tavik_testsupport GTest::gtest_main)
  add_test(NAME ${_exe} COMMAND ${_exe})
  set_tests_properties(${_exe} PROPERTIES TIMEOUT 120)
endforeach()

# The program's own front door under Wine: the built program, and a DLL that tells when the
# loader took it from beside the program instead of System32.
add_library(tavik_planted_dll SHARED tests/windows/planted_dll.c)
set_target_properties(tavik_planted_dll PROPERTIES PREFIX "")
add_dependencies(windows_test_WindowsProgram TavikBackupCopy tavik_planted_dll)
# Windows looks for those DLLs beside the program before System32; Wine takes its own first unless
# told otherwise, and reads that from the environment it is started with.
# Each of its cases starts the program a few times under Wine, and two wait out the settings'
# lock's 10 s: more than the other programs' two minutes on a busy machine.
set_tests_properties(windows_test_WindowsProgram PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "WINEDLLOVERRIDES=bcrypt,winhttp=n,b")
target_compile_definitions(windows_test_WindowsProgram PRIVATE TAVIK_PROGRAM="$<TARGET_FILE:TavikBackupCopy>"
                                                               TAVIK_PLANTED_DLL="$<TARGET_FILE:tavik_planted_dll>")
