# Shared ownership primitives. Each executable's default entry runs its unit
# cases; the *Stress* cases run as a separate entry labelled `stress`.
foreach(name test_arc test_swap_ptr test_shared_map)
    korvane_native_test(${name} SOURCES ${name}.cpp)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
    add_test(NAME ${name}_stress COMMAND ${name} --gtest_filter=*Stress*)
    set_tests_properties(${name}_stress PROPERTIES LABELS stress TIMEOUT 300)
endforeach()

korvane_native_test(test_fixed_vec SOURCES test_fixed_vec.cpp)
korvane_native_test(test_line_block SOURCES test_line_block.cpp)
