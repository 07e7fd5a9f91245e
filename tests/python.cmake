# The Python package's tests (pytest, python/tests), run against this build's
# programs. PDCNN_PYTHON3 comes from e2e.cmake; a run that collects no tests
# (pytest's exit status 5) fails like any other non-zero status.
# Not in the sanitizer builds: the same Python code, a slower program, no
# memory checks the e2e runs do not already make.
if(NOT PDCNN_PYTHON3 OR PDCNN_SANITIZE OR PDCNN_TSAN)
  return()
endif()

# The program's gate, image and class scores, dumped for comparison with
# pdcnn.image and the package's numpy forward pass.
add_executable(image_dump image_dump.cpp)
target_link_libraries(image_dump PRIVATE pdcnn_core)

set(PYTHON_TEST_ENV PDCNN_EXE=$<TARGET_FILE:pdcnn> PDCNN_IMAGE_DUMP=$<TARGET_FILE:image_dump> PDCNN_REQUIRE_PROGRAMS=1
    PDCNN_REFUSE_THREADS_LIB=$<TARGET_FILE:refuse_threads>)
if(TARGET pdcnn-batch)
  list(APPEND PYTHON_TEST_ENV PDCNN_BATCH_EXE=$<TARGET_FILE:pdcnn-batch> PDCNN_PRINT_TABLES=$<TARGET_FILE:print_tables>)
endif()
if(TARGET pdcnn_python_core)
  list(APPEND PYTHON_TEST_ENV PDCNN_REQUIRE_EXTENSION=1)  # built, so its tests must run
endif()

# One ctest test per pytest file (python_agreement for test_agreement.py, ...),
# so that ctest shows progress and runs them side by side. pytest -v prints a
# line per test case as it ends, so the output of a failed or timed-out run
# shows how far it came and what took long (--durations). test_agreement.py
# runs for minutes: its image comparisons (python_agreement_images) and its
# whole runs (python_agreement) are two tests.
file(GLOB PYTHON_TEST_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/tests/test_*.py)
foreach(file IN LISTS PYTHON_TEST_FILES)
  get_filename_component(stem ${file} NAME_WE)
  string(REGEX REPLACE "^test_" "python_" name ${stem})
  if(stem STREQUAL "test_agreement")
    set(parts "${name}_images|image_equals" "${name}|not image_equals")
  else()
    set(parts "${name}|")
  endif()
  foreach(part IN LISTS parts)
    string(REPLACE "|" ";" part "${part}")
    list(GET part 0 test)
    list(GET part 1 select)
    add_test(NAME ${test} COMMAND ${PDCNN_PYTHON3} -m pytest -v --durations=5 -p no:cacheprovider ${file} -k "${select}")
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${PYTHON_TEST_ENV}" TIMEOUT 1500 LABELS python)
  endforeach()
endforeach()

# The monitoring station (python/tests/monitor), one ctest test per file so
# that none runs for minutes unseen: the store on SQLite and on a PostgreSQL
# server the tests start, the monitor end to end and under faults, the review
# pages, and the pages in headless Chromium. They need pdcnn-batch.
if(TARGET pdcnn-batch)
  foreach(part store station monitor review browser integration)
    add_test(NAME python_monitor_${part}
             COMMAND ${PDCNN_PYTHON3} -m pytest -v --durations=5 -p no:cacheprovider
                     ${PROJECT_SOURCE_DIR}/python/tests/monitor/test_${part}.py)
    set_tests_properties(python_monitor_${part} PROPERTIES ENVIRONMENT "${PYTHON_TEST_ENV}" TIMEOUT 900
                         LABELS "python;monitor")
  endforeach()
endif()

# The package's type hints, checked by mypy with the configuration in
# python/pyproject.toml (found there: the test runs in python/); any error
# fails the test. With the extension built, mypy's stubtest also holds
# pdcnn/_core.pyi to the built module. Both use one cache in the build folder:
# the first run reads PyTorch's type hints (minutes on a loaded 2-core
# machine), later runs only what changed. stubtest runs after mypy, so that
# it finds the cache warm and the two never write it at once.
set(MYPY_ENV "MYPY_CACHE_DIR=${CMAKE_BINARY_DIR}/mypy_cache")
add_test(NAME python_mypy COMMAND ${PDCNN_PYTHON3} -m mypy WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python)
set_tests_properties(python_mypy PROPERTIES ENVIRONMENT "${MYPY_ENV}" TIMEOUT 1800 LABELS python)
if(TARGET pdcnn_python_core)
  add_test(NAME python_mypy_stubtest
           COMMAND ${PDCNN_PYTHON3} -m mypy.stubtest --mypy-config-file pyproject.toml
                   --allowlist mypy-stubtest-allowlist.txt pdcnn._core
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python)
  set_tests_properties(python_mypy_stubtest PROPERTIES ENVIRONMENT "${MYPY_ENV}" DEPENDS python_mypy
                       TIMEOUT 1800 LABELS python)
endif()
