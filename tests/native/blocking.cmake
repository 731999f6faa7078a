# The blocking pool's channel. The binary runs twice: its unit tests, and its *Stress* tests under
# the `stress` label.
korvane_native_test(test_channel SOURCES test_channel.cpp)
set_tests_properties(test_channel PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
add_test(NAME test_channel_stress COMMAND test_channel --gtest_filter=*Stress*)
set_tests_properties(test_channel_stress PROPERTIES LABELS stress TIMEOUT 300)
# The pool's generation count for calls that wait for a reservation to settle.
korvane_native_test(test_event_count SOURCES test_event_count.cpp)
set_tests_properties(test_event_count PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Stress*")
add_test(NAME test_event_count_stress COMMAND test_event_count --gtest_filter=*Stress*)
set_tests_properties(test_event_count_stress PROPERTIES LABELS stress TIMEOUT 300)
