# Helpers for test executables.
#
# kestrum_add_gtest(NAME <exe> SOURCES <files...> [LABELS <labels...>] [LIBS <libs...>]
#                   [ENV <VAR=value...>] [TIMEOUT <seconds>])
# builds one GoogleTest executable and registers it with CTest as a single test,
# so each executable runs in its own process with its own environment.
function(kestrum_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE kestrum_core kestrum_test_support
    GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  kestrum_register_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:${T_NAME}>
    LABELS ${T_LABELS} ENV ${T_ENV} TIMEOUT ${T_TIMEOUT})
endfunction()

# kestrum_register_test(NAME <test> COMMAND <cmd...> [LABELS ...] [ENV ...] [TIMEOUT s])
# registers an extra CTest entry, e.g. the same executable under another environment.
function(kestrum_register_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# The coroutine lint (scripts/lint-coroutines.py) checked against its fixtures in tests/lint: each
# fixture line names what the lint must report there, and nothing else may be reported.
if(KESTRUM_BUILD_TESTS)
  enable_testing()
  if(Python_EXECUTABLE)
    set(kestrum_lint_python ${Python_EXECUTABLE})
  else()
    set(kestrum_lint_python /usr/bin/python3)
  endif()
  kestrum_register_test(NAME lint_coroutines
    COMMAND ${kestrum_lint_python} ${PROJECT_SOURCE_DIR}/tests/lint/check_lint_verdicts.py
            ${PROJECT_SOURCE_DIR}/scripts/lint-coroutines.py
    LABELS unit lint TIMEOUT 60)
endif()
