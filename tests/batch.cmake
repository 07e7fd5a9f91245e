# pdcnn-batch: unit tests of its parts, and whole runs (tests/batch/batch_runs.py).
add_executable(test_batch batch/test_batch.cpp)
target_link_libraries(test_batch PRIVATE pdcnn_batch_core GTest::gtest_main)
target_include_directories(test_batch PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_batch)
