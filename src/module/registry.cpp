#include "module/registry.hpp"

#include <atomic>

#include "binding/args.hpp"
#include "binding/compat.hpp"
#include "binding/convert.hpp"
#include "binding/fatal.hpp"
#include "binding/once.hpp"
#include "binding/ref.hpp"
#include "errors/errors.hpp"
#include "module/classes.hpp"

namespace korvane::module {
namespace {

using binding::OwnedRef;

std::atomic<PyObject*> global_runtime_cell{nullptr};
binding::OnceCell sys_cell;
binding::OnceCell threading_cell;
binding::OnceCell gil_name_cell;

// The import runs Python code (an __import__ hook may call set_runtime,
// which needs this cell again), so it runs outside the cell's lock.
PyObject* import_cached(binding::OnceCell& cell, const char* name) noexcept {
    return cell.get_or_race([name]() noexcept -> PyObject* {
        OwnedRef text = OwnedRef::steal(PyUnicode_FromString(name));
        if (!text) return nullptr;
        return PyImport_Import(text.get());
    });
}

PyObject* gil_enabled_name() noexcept {
    return binding::interned_name(gil_name_cell, "_is_gil_enabled");
}

}  // namespace

PyObject* installed_runtime() noexcept {
    // acquire: pairs with the release compare-and-swap of set_runtime.
    return global_runtime_cell.load(std::memory_order_acquire);
}

PyObject* cached_sys() noexcept {
    return import_cached(sys_cell, "sys");
}
PyObject* cached_threading() noexcept {
    return import_cached(threading_cell, "threading");
}

PyObject* get_runtime(PyObject*, PyObject*) noexcept {
    PyObject* runtime = installed_runtime();
    if (runtime == nullptr) {
        errors::raise_error(errors::new_not_initialized_error());
        return nullptr;
    }
    return Py_NewRef(runtime);
}

PyObject* set_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    static const char* const names[] = {"runtime"};
    static const binding::Params params{"set_runtime", names, 1, 1};
    PyObject* arg = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &arg) < 0) return nullptr;

    PyTypeObject* runtime_type = class_type(ClassId::Runtime);
    if (!PyObject_TypeCheck(arg, runtime_type)) {
        PyErr_Format(PyExc_TypeError,
                     "argument 'runtime': '%.200s' object is not an instance of 'Runtime'",
                     Py_TYPE(arg)->tp_name);
        return binding::add_param_note("runtime"), nullptr;
    }
    OwnedRef runtime = OwnedRef::borrow(arg);

    PyObject* sys = cached_sys();
    if (sys == nullptr) return nullptr;
    PyObject* call_args[] = {sys};
    OwnedRef result =
        OwnedRef::steal(PyObject_VectorcallMethod(gil_enabled_name(), call_args, 1, nullptr));
    if (!result) return nullptr;
    bool gil_enabled = false;
    if (binding::convert_bool_strict(result.get(), &gil_enabled) < 0) return nullptr;
    if (gil_enabled) {
        PyErr_SetString(PyExc_RuntimeError, "GIL detected");
        return nullptr;
    }

    // The cell's strong reference is never released, so the installed
    // runtime is never freed, whoever installs it. Made immortal as well
    // where that is safe (the installing thread owns it), before it is
    // published, so that counting it costs nothing.
    (void)binding::compat_make_immortal_if_owned(runtime.get());
    PyObject* expected = nullptr;
    // release: a reader's acquire load sees the header and the state.
    if (!global_runtime_cell.compare_exchange_strong(
            expected, runtime.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        errors::raise_error(errors::new_already_initialized_error());
        return nullptr;
    }
    (void)runtime.release();  // the cell keeps this reference
    Py_RETURN_NONE;
}

}  // namespace korvane::module
