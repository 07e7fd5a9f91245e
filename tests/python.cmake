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
         COMMAND ${PDCNN_PYTHON3} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests
                 --ignore=${PROJECT_SOURCE_DIR}/python/tests/test_classifier.py
                 --ignore=${PROJECT_SOURCE_DIR}/python/tests/test_dask.py)
# pdcnn.Classifier (the extension pdcnn._core) against both programs.
add_test(NAME python_classifier
         COMMAND ${PDCNN_PYTHON3} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests/test_classifier.py)
set(PYTHON_TEST_ENV PDCNN_EXE=$<TARGET_FILE:pdcnn> PDCNN_IMAGE_DUMP=$<TARGET_FILE:image_dump> PDCNN_REQUIRE_PROGRAMS=1)
if(TARGET pdcnn-batch)
  list(APPEND PYTHON_TEST_ENV PDCNN_BATCH_EXE=$<TARGET_FILE:pdcnn-batch>)
endif()
if(TARGET pdcnn_python_core)
  list(APPEND PYTHON_TEST_ENV PDCNN_REQUIRE_EXTENSION=1)  # built, so its tests must run
endif()
# pdcnn.dask: a two-process local cluster against pdcnn-batch.
add_test(NAME python_dask
         COMMAND ${PDCNN_PYTHON3} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests/test_dask.py)
set_tests_properties(python_package python_classifier python_dask PROPERTIES ENVIRONMENT "${PYTHON_TEST_ENV}" TIMEOUT 1500)
