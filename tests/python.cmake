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

add_test(NAME python_package
         COMMAND ${PDCNN_PYTHON3} -m pytest -q -p no:cacheprovider --ignore=${PROJECT_SOURCE_DIR}/python/tests/monitor
                 ${PROJECT_SOURCE_DIR}/python/tests)
set(PYTHON_TEST_ENV PDCNN_EXE=$<TARGET_FILE:pdcnn> PDCNN_IMAGE_DUMP=$<TARGET_FILE:image_dump> PDCNN_REQUIRE_PROGRAMS=1)
if(TARGET pdcnn-batch)
  list(APPEND PYTHON_TEST_ENV PDCNN_BATCH_EXE=$<TARGET_FILE:pdcnn-batch>)
endif()
set_tests_properties(python_package PROPERTIES ENVIRONMENT "${PYTHON_TEST_ENV}" TIMEOUT 1500)

# The monitoring station (python/tests/monitor), one ctest test per file so
# that none runs for minutes unseen: the store on SQLite and on a PostgreSQL
# server the tests start, the monitor end to end and under faults, the review
# pages, and the pages in headless Chromium. They need pdcnn-batch.
if(TARGET pdcnn-batch)
  foreach(part store monitor review browser)
    add_test(NAME python_monitor_${part}
             COMMAND ${PDCNN_PYTHON3} -m pytest -q -p no:cacheprovider
                     ${PROJECT_SOURCE_DIR}/python/tests/monitor/test_${part}.py)
    set_tests_properties(python_monitor_${part} PROPERTIES ENVIRONMENT "${PYTHON_TEST_ENV}" TIMEOUT 900)
  endforeach()
endif()
