# Sources of the extension module, by subsystem.
set(KORVANE_MODULE_SOURCES
    src/binding/args.cpp
    src/binding/compat.cpp
    src/binding/convert.cpp
    src/binding/fatal.cpp
    src/binding/module_add.cpp
    src/errors/errors.cpp
    src/module/classes.cpp
    src/module/module.cpp
    src/module/registry.cpp
    src/module/unbuilt_classes.cpp
    src/module/version.cpp
)
