# Whole runs of pdcnn, compared byte for byte with the numpy reference in
# tests/model_of_output/console_model.py. The datasets are generated once per build tree by
# the e2e_data fixture (about 190 MB under e2e_data/).

# numpy lives with the system interpreter; a python3 earlier on PATH (pyenv,
# venv) usually lacks it, so look only in /usr/bin unless told otherwise.
find_program(PDCNN_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
             DOC "Python 3 interpreter with numpy, for the end-to-end tests")
if(NOT PDCNN_PYTHON3)
  message(WARNING "No /usr/bin/python3: end-to-end tests need it (apt-get install python3-numpy); set PDCNN_PYTHON3")
  add_test(NAME e2e_requires_python3_numpy COMMAND false)
  set_tests_properties(e2e_requires_python3_numpy PROPERTIES LABELS e2e)
  return()
endif()
execute_process(COMMAND ${PDCNN_PYTHON3} -c "import numpy" RESULT_VARIABLE E2E_NUMPY_MISSING
                OUTPUT_QUIET ERROR_QUIET)
if(E2E_NUMPY_MISSING)
  message(WARNING "${PDCNN_PYTHON3} has no numpy: the end-to-end tests will fail (apt-get install python3-numpy)")
endif()

set(E2E_TOOL ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e.py)
set(E2E_REFERENCE ${PROJECT_SOURCE_DIR}/tests/model_of_output/console_model.py)
set(E2E_DATA ${CMAKE_CURRENT_BINARY_DIR}/e2e_data)

# The reference's own checks: vectorised stages against literal loops.
add_test(NAME e2e_reference_self_test COMMAND ${PDCNN_PYTHON3} ${E2E_REFERENCE} --self-test)
set_tests_properties(e2e_reference_self_test PROPERTIES LABELS "e2e;reference;no-threads")

add_test(NAME e2e_generator
         COMMAND ${PDCNN_PYTHON3} ${E2E_TOOL} generator
                 --generator $<TARGET_FILE:make_demo_dataset> --tmp ${CMAKE_CURRENT_BINARY_DIR}/e2e_generator_tmp)
set_tests_properties(e2e_generator PROPERTIES LABELS "e2e;no-threads")

add_test(NAME e2e_data_setup
         COMMAND ${PDCNN_PYTHON3} ${E2E_TOOL} setup
                 --generator $<TARGET_FILE:make_demo_dataset> --root ${E2E_DATA})
set_tests_properties(e2e_data_setup PROPERTIES FIXTURES_SETUP e2e_data TIMEOUT 300 LABELS e2e)

# case name, then what its expected output must / must not contain.
set(E2E_CASES demo noise missing_signal missing_fc2_bias short_files)
set(E2E_ARGS_demo --expect "概率：" --expect "Label is:" --reject "概率：100.000000" --reject "未放电")
set(E2E_ARGS_noise --expect "未放电！最大值:" --reject "概率：")
set(E2E_ARGS_missing_signal --expect "Data数据集[split_3]不存在" --expect "Data数据集未加载，跳过推理")
set(E2E_ARGS_missing_fc2_bias --expect "预设里没有这个模型：[./dataset/fc2_bias.txt]" --expect "Label is:")
set(E2E_ARGS_short_files --expect "模型参数[conv3_weight]已写入到内存中! 模型长度为 50000"
                         --expect "模型参数[split_3]已写入到内存中! 模型长度为 700000" --expect "Label is:")

# Both builds, the fast one and the plain-loop one, must match the reference.
foreach(case IN LISTS E2E_CASES)
  foreach(exe IN ITEMS pdcnn pdcnn_literal)
    add_test(NAME e2e_run_${case}_${exe}
             COMMAND ${PDCNN_PYTHON3} ${E2E_TOOL} check
                     --pdcnn $<TARGET_FILE:${exe}> --reference ${E2E_REFERENCE}
                     --workdir ${E2E_DATA}/${case} ${E2E_ARGS_${case}})
    set_tests_properties(e2e_run_${case}_${exe} PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900
                         LABELS "e2e;reference")
  endforeach()
endforeach()

# Awkward text (CR-LF, words, hexadecimal, overlong lines): the two builds
# must write the same bytes, error lines and their order included.
set(E2E_LABELS_messy "e2e;awkward-text")
set(E2E_LABELS_demo e2e)
foreach(case IN ITEMS messy demo)
  add_test(NAME e2e_twins_${case}
           COMMAND ${PDCNN_PYTHON3} ${E2E_TOOL} twins --pdcnn $<TARGET_FILE:pdcnn>
                   --literal $<TARGET_FILE:pdcnn_literal> --workdir ${E2E_DATA}/${case})
  set_tests_properties(e2e_twins_${case} PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900
                       LABELS "${E2E_LABELS_${case}}")
endforeach()

# Threads refused as at a process limit (refuse_threads.so, see
# CMakeLists.txt), with 8 workers asked for: the program with no helper and
# with one must write the plain build's bytes.
set(E2E_LABELS_0_threads "e2e;threads-refused;no-threads")
set(E2E_LABELS_1_threads "e2e;threads-refused")
foreach(threads IN ITEMS 0 1)
  add_test(NAME e2e_twins_demo_${threads}_threads
           COMMAND ${PDCNN_PYTHON3} ${E2E_TOOL} twins --pdcnn $<TARGET_FILE:pdcnn>
                   --literal $<TARGET_FILE:pdcnn_literal> --workdir ${E2E_DATA}/demo)
  set_tests_properties(e2e_twins_demo_${threads}_threads PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900
                       ENVIRONMENT "PDCNN_WORKERS=8;${PDCNN_REFUSE_THREADS};PDCNN_TEST_THREADS=${threads}"
                       LABELS "${E2E_LABELS_${threads}_threads}")
endforeach()

# Address-space limits (MiB) across the range where the store's arrays,
# the loaders' buffers, the helpers' stacks and the run's buffers stop
# fitting: going down from about 26, where the plain build still prints the
# result, it runs out of room for its inference buffers, then for the
# signal's array, then for fc1_weight's. The fast build needs about 48
# without its fallbacks.
# (Not in sanitizer builds: their runtimes reserve far more address space.)
if(NOT PDCNN_SANITIZE AND NOT PDCNN_TSAN)
  add_test(NAME e2e_limits_demo
           COMMAND ${PDCNN_PYTHON3} ${E2E_TOOL} limits --pdcnn $<TARGET_FILE:pdcnn>
                   --literal $<TARGET_FILE:pdcnn_literal> --workdir ${E2E_DATA}/demo
                   --mib 12 14 16 18 20 22 24 26 27 28 30 32 34 36 38 40 42 44 46 47 48 50)
  set_tests_properties(e2e_limits_demo PROPERTIES FIXTURES_REQUIRED e2e_data TIMEOUT 900 LABELS "e2e;memory")
endif()
