"""A tour of korvane's native core on the free-threaded interpreter."""

import sys

import korvane._korvane as kv


def main():
    print(f"korvane {kv.__version__} ({kv.__build_profile__} build)")
    print(f"python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    print("exports:", ", ".join(kv.__all__))


if __name__ == "__main__":
    main()
