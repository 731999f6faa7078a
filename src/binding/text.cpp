#include "binding/text.hpp"

#include "binding/ref.hpp"

namespace korvane::binding {

std::string repr_or_unprintable(PyObject* obj) noexcept {
    OwnedRef text = OwnedRef::steal(PyObject_Repr(obj));
    if (text) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_WriteUnraisable(obj);
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (name) {
        const char* utf8 = PyUnicode_AsUTF8(name.get());
        if (utf8 != nullptr) return std::string("<unprintable ") + utf8 + " object>";
    }
    PyErr_Clear();
    return "<unprintable object>";
}

}  // namespace korvane::binding
