# pdcnn-batch: unit tests of its parts, and whole runs (tests/batch/batch_runs.py).
if(NOT TARGET pdcnn-batch)
  add_test(NAME batch_requires_libpng_and_cli11 COMMAND false)
  return()
endif()
add_executable(test_batch batch/test_batch.cpp)
target_link_libraries(test_batch PRIVATE pdcnn_batch_core GTest::gtest_main)
target_include_directories(test_batch PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_batch)

# Whole runs need the system python with numpy (found by e2e.cmake), the
# e2e datasets, and GNU parallel for the recipe.
if(PDCNN_PYTHON3)
  set(BATCH_RUNS ${CMAKE_CURRENT_SOURCE_DIR}/batch/batch_runs.py)
  add_test(NAME batch_agrees_with_pdcnn
           COMMAND ${PDCNN_PYTHON3} ${BATCH_RUNS} agree --pdcnn $<TARGET_FILE:pdcnn>
                   --batch $<TARGET_FILE:pdcnn-batch> --data ${E2E_DATA}
                   --tmp ${CMAKE_CURRENT_BINARY_DIR}/batch_agree_tmp)
  add_test(NAME batch_runs
           COMMAND ${PDCNN_PYTHON3} ${BATCH_RUNS} runs --batch $<TARGET_FILE:pdcnn-batch>
                   --model ${E2E_DATA}/demo/dataset --tmp ${CMAKE_CURRENT_BINARY_DIR}/batch_runs_tmp)
  add_test(NAME batch_parallel_recipe
           COMMAND ${PDCNN_PYTHON3} ${BATCH_RUNS} recipe --batch $<TARGET_FILE:pdcnn-batch>
                   --model ${E2E_DATA}/demo/dataset --readme ${PROJECT_SOURCE_DIR}/README.md
                   --tmp ${CMAKE_CURRENT_BINARY_DIR}/batch_recipe_tmp)
  set_tests_properties(batch_agrees_with_pdcnn batch_runs batch_parallel_recipe
                       PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900)
endif()
