# The timer heap and the loop's wait rounding, compiled from their sources.
korvane_native_test(test_timer_heap
    SOURCES test_timer_heap.cpp
            ${CMAKE_SOURCE_DIR}/src/runtime/timer_wait.cpp
            ${CMAKE_SOURCE_DIR}/src/runtime/clock.cpp)
target_include_directories(test_timer_heap PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(test_timer_heap PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
add_test(NAME test_timer_heap_stress COMMAND test_timer_heap --gtest_filter=*Stress*)
set_tests_properties(test_timer_heap_stress PROPERTIES LABELS stress TIMEOUT 300)
