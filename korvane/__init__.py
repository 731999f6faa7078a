"""korvane: a multi-threaded coroutine runtime for free-threaded CPython.

The native core lives in :mod:`korvane._korvane`.
"""
