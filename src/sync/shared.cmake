# Shared ownership primitives: Arc, SwapPtr (hazard registry), SharedMap.
list(APPEND KORVANE_SYNC_SOURCES swap_ptr.cpp fork_epoch.cpp line_block.cpp)
