/*
 * Converts Python integers and booleans to fixed-width C++ values and moves errors between C and
 * Python. The 32-bit and word-sized conversions go through convert_u64 and then check the narrower
 * range, while convert_u8 goes through a C long. The output is written only on success, so a
 * caller's variable keeps its old value after a failure.
 */
#include "binding/convert.hpp"

#include <climits>
#include <cstring>

#include "binding/args.hpp"

namespace korvane::binding {

int convert_u64(PyObject* obj, std::uint64_t* out) noexcept {
    // Accepts any object with __index__ and refuses floats, which have none.
    OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
    if (!index) return -1;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones result is both the error marker and the valid value 2**64 - 1; only the error
    // indicator tells them apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    *out = static_cast<std::uint64_t>(v);
    return 0;
}

int convert_usize(PyObject* obj, std::size_t* out) noexcept {
    std::uint64_t v = 0;
    if (convert_u64(obj, &v) < 0) return -1;
    // Where size_t has 64 bits the range check is left out at compile time.
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
        if (v > SIZE_MAX) {
            PyErr_SetString(PyExc_OverflowError, out_of_range_message);
            return -1;
        }
    }
    *out = static_cast<std::size_t>(v);
    return 0;
}

int convert_u32(PyObject* obj, std::uint32_t* out) noexcept {
    std::uint64_t v = 0;
    if (convert_u64(obj, &v) < 0) return -1;
    // 4294967295 passes and 4294967296 is refused here; a negative value has already failed in
    // convert_u64.
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, out_of_range_message);
        return -1;
    }
    *out = static_cast<std::uint32_t>(v);
    return 0;
}

int convert_u8(PyObject* obj, std::uint8_t* out) noexcept {
    OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
    if (!index) return -1;
    long v = PyLong_AsLong(index.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    // -1 without a pending error is a real value and is refused here, as is 256; a value too large
    // for a long has failed above with the interpreter's own error.
    if (v < 0 || v > 255) {
        PyErr_SetString(PyExc_OverflowError, out_of_range_message);
        return -1;
    }
    *out = static_cast<std::uint8_t>(v);
    return 0;
}

namespace {

// numpy's scalar booleans, recognised by name so numpy need not be loaded.
bool is_numpy_bool(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    OwnedRef module =
        OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    // A failed lookup just means "not numpy"; clearing it lets the caller raise its own TypeError.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        return false;
    }
    const char* name = type->tp_name;
    // Drops the module prefix, so "numpy.bool_" is compared as "bool_".
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr) name = dot + 1;
    return std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0;
}

}  // namespace

int convert_bool_strict(PyObject* obj, bool* out) noexcept {
    if (obj == Py_True) {
        *out = true;
        return 0;
    }
    if (obj == Py_False) {
        *out = false;
        return 0;
    }
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return -1;
        *out = truth != 0;
        return 0;
    }
    // Other truthy or falsy objects, such as 1, 0 or None, end here.
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'bool'",
                 Py_TYPE(obj)->tp_name);
    return -1;
}

int arg_u64(PyObject* obj, const char* name, std::uint64_t* out) noexcept {
    return convert_u64(obj, out) < 0 ? add_param_note(name) : 0;
}

int arg_usize(PyObject* obj, const char* name, std::size_t* out) noexcept {
    return convert_usize(obj, out) < 0 ? add_param_note(name) : 0;
}

int arg_u32(PyObject* obj, const char* name, std::uint32_t* out) noexcept {
    return convert_u32(obj, out) < 0 ? add_param_note(name) : 0;
}

int arg_bool_strict(PyObject* obj, const char* name, bool* out) noexcept {
    return convert_bool_strict(obj, out) < 0 ? add_param_note(name) : 0;
}

OwnedRef fetch_exception() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc != nullptr) return OwnedRef::steal(exc);
    // Raised and taken back at once, so the caller gets a real exception object and the indicator
    // ends up clear.
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return OwnedRef::steal(PyErr_GetRaisedException());
}

int raise_os_error_value(int err) noexcept {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    PyErr_Format(PyExc_RuntimeError, "%s (os error %d)", text, err);
    return -1;
}

}  // namespace korvane::binding
