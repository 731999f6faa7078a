# Worker pool queues and parker: deque.hpp and injector.hpp are header-only templates.
list(APPEND KORVANE_SYNC_SOURCES parker.cpp)
