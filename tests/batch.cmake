# pdcnn-batch: unit tests of its parts, and whole runs (tests/batch/batch_runs.py).
if(NOT TARGET pdcnn-batch)
  add_test(NAME batch_requires_libpng_and_cli11 COMMAND false)
  set_tests_properties(batch_requires_libpng_and_cli11 PROPERTIES LABELS batch)
  return()
endif()
add_executable(test_batch batch/test_batch.cpp)
target_link_libraries(test_batch PRIVATE pdcnn_batch_core GTest::gtest_main)
target_include_directories(test_batch PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_batch PROPERTIES LABELS batch)
add_executable(test_content_hash batch/test_content_hash.cpp)
target_link_libraries(test_content_hash PRIVATE pdcnn_batch_core GTest::gtest_main)
target_include_directories(test_content_hash PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_content_hash PROPERTIES LABELS batch)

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
  add_test(NAME batch_guards
           COMMAND ${PDCNN_PYTHON3} ${BATCH_RUNS} guards --batch $<TARGET_FILE:pdcnn-batch>
                   --model ${E2E_DATA}/demo/dataset --readme ${PROJECT_SOURCE_DIR}/docs/batch.md
                   --tmp ${CMAKE_CURRENT_BINARY_DIR}/batch_guards_tmp)
  # The manual's GNU parallel recipe (docs/batch-recipes.md) as written, with the programs installed from this
  # build into a scratch prefix.
  add_test(NAME batch_parallel_recipe
           COMMAND ${PDCNN_PYTHON3} ${BATCH_RUNS} recipe --cmake ${CMAKE_COMMAND} --build-dir ${PROJECT_BINARY_DIR}
                   --model ${E2E_DATA}/demo/dataset --readme ${PROJECT_SOURCE_DIR}/docs/batch-recipes.md
                   --tmp ${CMAKE_CURRENT_BINARY_DIR}/batch_recipe_tmp)
  set_tests_properties(batch_agrees_with_pdcnn batch_runs batch_guards batch_parallel_recipe
                       PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900 LABELS batch)
  # Address-space limits, as e2e_limits_demo sweeps them for pdcnn, and
  # threads refused: going down from 48 MiB the batch keeps fewer recordings
  # in hand and reads them on one thread (it finishes from about 32 MiB),
  # then cannot hold the model and its buffer (a clean refusal, status 2). Not in sanitizer builds, whose runtimes
  # reserve far more address space.
  if(NOT PDCNN_SANITIZE AND NOT PDCNN_TSAN)
    add_test(NAME batch_limits
             COMMAND ${PDCNN_PYTHON3} ${BATCH_RUNS} limits --batch $<TARGET_FILE:pdcnn-batch>
                     --model ${E2E_DATA}/demo/dataset --refuse-threads $<TARGET_FILE:refuse_threads>
                     --tmp ${CMAKE_CURRENT_BINARY_DIR}/batch_limits_tmp
                     --mib 12 16 20 24 28 32 36 40 44 48 56 64 --complete-from 36)
    set_tests_properties(batch_limits PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900 LABELS "batch;memory")
  endif()
endif()
