# Native tests of the module's Python-free pieces, compiled from their sources.
korvane_native_test(test_version SOURCES test_version.cpp ${CMAKE_SOURCE_DIR}/src/module/version.cpp)
target_include_directories(test_version PRIVATE ${CMAKE_SOURCE_DIR}/src)

korvane_native_test(test_runtime_clock_fd
    SOURCES test_runtime_clock_fd.cpp
            ${CMAKE_SOURCE_DIR}/src/runtime/clock.cpp
            ${CMAKE_SOURCE_DIR}/src/runtime/shared_fd.cpp)
target_include_directories(test_runtime_clock_fd PRIVATE ${CMAKE_SOURCE_DIR}/src)

korvane_native_test(test_sleep_state
    SOURCES test_sleep_state.cpp ${CMAKE_SOURCE_DIR}/src/work/sleep_state.cpp)
target_include_directories(test_sleep_state PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(test_sleep_state PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
add_test(NAME test_sleep_state_stress COMMAND test_sleep_state --gtest_filter=*Stress*)
set_tests_properties(test_sleep_state_stress PROPERTIES LABELS stress TIMEOUT 300)

korvane_native_test(test_readiness_bits SOURCES test_readiness_bits.cpp)
target_include_directories(test_readiness_bits PRIVATE ${CMAKE_SOURCE_DIR}/src)

korvane_native_test(test_descriptor_owners SOURCES test_descriptor_owners.cpp)
target_include_directories(test_descriptor_owners PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(test_descriptor_owners PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
add_test(NAME test_descriptor_owners_stress COMMAND test_descriptor_owners --gtest_filter=*Stress*)
set_tests_properties(test_descriptor_owners_stress PROPERTIES LABELS stress TIMEOUT 300)
