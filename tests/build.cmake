# The build and its scripts (tests/build/test_build.py): run_tests.sh's
# options, options that follow a reconfigure, the rounding flags of every
# computing file in this build. PDCNN_PYTHON3 comes from e2e.cmake; not in
# the sanitizer builds, whose flags these tests do not depend on.
if(NOT PDCNN_PYTHON3 OR PDCNN_SANITIZE OR PDCNN_TSAN)
  return()
endif()
add_test(NAME build_scripts
         COMMAND ${PDCNN_PYTHON3} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/build/test_build.py)
set_tests_properties(build_scripts PROPERTIES LABELS build TIMEOUT 900
                     ENVIRONMENT "PDCNN_SOURCE_DIR=${PROJECT_SOURCE_DIR};PDCNN_BUILD_DIR=${PROJECT_BINARY_DIR}")
