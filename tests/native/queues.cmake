# Worker pool queues and parker. Each binary runs twice: its unit tests, and its *Stress* tests
# under the `stress` label.
foreach(name deque injector parker)
    korvane_native_test(test_${name} SOURCES test_${name}.cpp)
    set_tests_properties(test_${name} PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
    add_test(NAME test_${name}_stress COMMAND test_${name})
    set_tests_properties(test_${name}_stress PROPERTIES
        ENVIRONMENT "GTEST_FILTER=*Stress*"
        LABELS stress
        TIMEOUT 300)
endforeach()
