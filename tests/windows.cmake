# The Windows build's tests, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR)
# in the one Wine prefix of this build tree.  The Wine server and its
# services start first, with their output away from every test's pipes, and
# stop at the end.
set(WINE_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})
set(WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all")
add_test(NAME wine_start COMMAND ${WINE_RUN} --server start)
add_test(NAME wine_stop COMMAND ${WINE_RUN} --server stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${WINE_ENVIRONMENT}"
  TIMEOUT 120)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${WINE_ENVIRONMENT}"
  TIMEOUT 60)
set_tests_properties(unit_tests copy_contract run_calls PROPERTIES FIXTURES_REQUIRED wine
  ENVIRONMENT "${WINE_ENVIRONMENT}")

# The scripts run on this machine's Python, named by its path: CTest puts the
# emulator in front of an executable target (Python3::Interpreter is one),
# and under Wine a Linux program's exit status is lost.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME run COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/run_windows_test.py
         ${WINE_RUN} $<TARGET_FILE:copybench>)
set_tests_properties(run PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${WINE_ENVIRONMENT}"
  TIMEOUT 90)
add_test(NAME code COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/code_test.py
         $<TARGET_FILE:copybench> $<TARGET_FILE:copy_contract_test>)
set_tests_properties(code PROPERTIES TIMEOUT 30)

# Under Wine a program that crashes may still exit with status 0 (Wine
# reports the unhandled exception and starts its debugger, and the status
# is lost): the GoogleTest suites pass only on GoogleTest's own closing line
# and fail on a failed test or on Wine's report of an unhandled exception.
set_tests_properties(unit_tests copy_contract run_calls PROPERTIES
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
  FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|Unhandled exception|Unhandled page fault|starting debugger")

# copysweep.exe under Wine: a short run's JSON, its errors, Ctrl-C, and the
# check of routines of a DLL, good and faulty (windows_routines.S).
if(TARGET copysweep)
  add_library(windows_routines SHARED windows_routines.S)
  set_target_properties(windows_routines PROPERTIES PREFIX "")
  add_test(NAME sweep_windows COMMAND ${Python3_EXECUTABLE}
           ${CMAKE_CURRENT_SOURCE_DIR}/sweep_windows_test.py ${WINE_RUN}
           $<TARGET_FILE:copysweep> $<TARGET_FILE:windows_routines>
           ${PROJECT_SOURCE_DIR}/sweep/plot.py)
  set_tests_properties(sweep_windows PROPERTIES FIXTURES_REQUIRED wine
    ENVIRONMENT "${WINE_ENVIRONMENT}" TIMEOUT 240)
endif()
