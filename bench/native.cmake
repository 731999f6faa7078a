# Native benchmarks: one executable each.

# Shared ownership primitives (SwapPtr vs std::atomic<std::shared_ptr>).
add_executable(bench_shared bench_shared.cpp)
target_link_libraries(bench_shared PRIVATE korvane_sync benchmark::benchmark korvane_warnings)

# Worker pool queues (injector vs a mutex ring, deque owner and steals).
add_executable(bench_queues bench_queues.cpp)
target_link_libraries(bench_queues PRIVATE korvane_sync benchmark::benchmark korvane_warnings)

# One job's submit and run through the injector and a local deque, Python-free.
add_executable(bench_job bench_job.cpp)
target_include_directories(bench_job PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bench_job PRIVATE korvane_sync benchmark::benchmark korvane_warnings)
