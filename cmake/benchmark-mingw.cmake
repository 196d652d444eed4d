# Google Benchmark for the Windows build, from Debian's source package.
#
# Debian ships no MinGW build of Google Benchmark, but its source package
# (benchmark, with a deb-src entry for the suite: setup.sh test adds one) cross-
# builds as it stands.  At the first configure the source is fetched with
# `apt-get source --download-only benchmark`, unpacked, built with this
# build's compilers (static, no tests of its own) and installed under
# <build>/benchmark-mingw; later configures find it there and do nothing.
# Sets benchmark_FOUND, and benchmark::benchmark when found; says why not
# otherwise.
set(COPYBENCH_BENCHMARK_MINGW ${CMAKE_BINARY_DIR}/benchmark-mingw)
set(benchmark_FOUND FALSE)

function(copybench_build_benchmark_mingw)
  set(work ${COPYBENCH_BENCHMARK_MINGW}/work)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  find_program(APT_GET apt-get)
  if(NOT APT_GET)
    message(WARNING "apt-get not found: no Google Benchmark source for copysweep.exe")
    return()
  endif()
  message(STATUS "Google Benchmark for MinGW: apt-get source benchmark")
  execute_process(COMMAND ${APT_GET} source --download-only benchmark
                  WORKING_DIRECTORY ${work} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(GLOB archive ${work}/benchmark_*.orig.tar.*)
  list(FILTER archive EXCLUDE REGEX "\\.asc$")  # a signature beside the archive
  if(NOT status EQUAL 0 OR NOT archive)
    string(STRIP "${output}" output)
    message(WARNING "apt-get source benchmark failed (a deb-src entry for Debian's suite is "
                    "needed; ./setup.sh test adds one): no copysweep.exe\n${output}")
    return()
  endif()
  file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${work}/source)
  file(GLOB source ${work}/source/benchmark-*)
  message(STATUS "Google Benchmark for MinGW: building ${source}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${work}/build
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
            -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF
            -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON
            -DCMAKE_INSTALL_PREFIX=${COPYBENCH_BENCHMARK_MINGW}/install
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/build --parallel 4
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${work}/build
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(NOT status EQUAL 0)
    message(WARNING "Google Benchmark for MinGW did not build: no copysweep.exe\n${output}")
    file(REMOVE_RECURSE ${COPYBENCH_BENCHMARK_MINGW}/install)
    return()
  endif()
  file(REMOVE_RECURSE ${work})
endfunction()

set(benchmark_config ${COPYBENCH_BENCHMARK_MINGW}/install/lib/cmake/benchmark)
if(NOT EXISTS ${benchmark_config}/benchmarkConfig.cmake)
  copybench_build_benchmark_mingw()
endif()
if(EXISTS ${benchmark_config}/benchmarkConfig.cmake)
  find_package(benchmark CONFIG QUIET PATHS ${benchmark_config} NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH)
endif()
