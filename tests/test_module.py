import importlib
import shutil
import subprocess
import sys

import pytest

import korvane._korvane as kv

EXPECTED_ALL = [
    "__version__",
    "__build_profile__",
    "get_runtime",
    "set_runtime",
    "BlockingTaskCtl",
    "CancelledError",
    "RuntimeAlreadyInitializedError",
    "RuntimeNotInitializedError",
    "Event",
    "Waiter",
    "Result",
    "ScheduledIO",
    "Runtime",
]


def test_version_and_profile():
    assert kv.__version__ == "0.3.0a1"
    assert kv.__build_profile__ == "release"
    assert kv.__doc__ == ""


def test_all_lists_added_names_in_exec_order():
    assert kv.__all__ == EXPECTED_ALL
    for name in kv.__all__:
        assert hasattr(kv, name)


@pytest.mark.parametrize(
    "name, subclassable",
    [("Event", True), ("Runtime", True), ("ScheduledIO", True),
     ("Result", False), ("Waiter", False), ("BlockingTaskCtl", False)],
)
def test_class_frame(name, subclassable):
    cls = getattr(kv, name)
    assert cls.__module__ == "korvane._korvane"
    assert cls.__name__ == cls.__qualname__ == name
    if subclassable:
        type("Sub", (cls,), {})
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_functions_are_bound_to_the_module():
    for f, sig in ((kv.get_runtime, "()"), (kv.set_runtime, "(runtime)")):
        assert f.__self__ is kv
        assert f.__module__ == "korvane._korvane"
        assert f.__text_signature__ == sig


@pytest.mark.parametrize(
    "name, base",
    [
        ("CancelledError", BaseException),
        ("RuntimeAlreadyInitializedError", RuntimeError),
        ("RuntimeNotInitializedError", RuntimeError),
    ],
)
def test_exception_types(name, base):
    t = getattr(kv, name)
    assert t.__bases__ == (base,)
    assert t.__module__ == "_korvane"
    assert t.__name__ == name and t.__qualname__ == name
    assert t.__doc__ == name


def test_cancelled_error_is_not_an_exception():
    assert not issubclass(kv.CancelledError, Exception)
    try:
        raise kv.CancelledError("x")
    except Exception:  # pragma: no cover - must not be caught here
        pytest.fail("CancelledError caught by an Exception handler")
    except BaseException as e:
        assert e.args == ("x",)


def test_reimport_gives_fresh_module_with_same_types():
    first = sys.modules["korvane._korvane"]
    try:
        del sys.modules["korvane._korvane"]
        second = importlib.import_module("korvane._korvane")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        assert second.get_runtime is not first.get_runtime
        for name in first.__all__:
            if isinstance(getattr(first, name), type):
                assert getattr(second, name) is getattr(first, name)
    finally:
        sys.modules["korvane._korvane"] = first


def test_import_keeps_gil_disabled(run_py):
    p = run_py("import sys, korvane._korvane; print(sys._is_gil_enabled())")
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "False"


def test_get_runtime_before_install_raises_without_args(run_py):
    p = run_py(
        "import korvane._korvane as kv\n"
        "try:\n    kv.get_runtime()\n"
        "except kv.RuntimeNotInitializedError as e:\n    print(repr(e.args), repr(str(e)))\n"
    )
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "() ''"


@pytest.mark.parametrize(
    "call, message",
    [
        ("kv.set_runtime()", "set_runtime() missing 1 required positional argument: 'runtime'"),
        ("kv.set_runtime(1, 2)", "set_runtime() takes 1 positional argument but 2 were given"),
        ("kv.set_runtime(x=1)", "set_runtime() got an unexpected keyword argument 'x'"),
        ("kv.set_runtime(1, runtime=1)", "set_runtime() got multiple values for argument 'runtime'"),
    ],
    ids=["missing", "surplus", "unexpected", "doubled"],
)
def test_argument_errors_use_standard_wording(call, message):
    with pytest.raises(TypeError) as info:
        eval(call)
    assert str(info.value) == message


def test_only_the_entry_hooks_are_exported():
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is missing"
    listing = subprocess.run(
        [nm, "-D", "--defined-only", kv.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert "PyInit__korvane" in exported
    assert exported <= {"PyInit__korvane", "PyModExport__korvane"}, sorted(exported)
