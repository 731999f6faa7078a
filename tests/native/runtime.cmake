# Native tests of the module's Python-free pieces, compiled from their sources.
korvane_native_test(test_version SOURCES test_version.cpp ${CMAKE_SOURCE_DIR}/src/module/version.cpp)
target_include_directories(test_version PRIVATE ${CMAKE_SOURCE_DIR}/src)
