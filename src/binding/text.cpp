/*
 * Builds an object's text through ever simpler fallbacks, leaving no exception set.
 */
#include "binding/text.hpp"

namespace korvane::binding {

OwnedRef repr_or_unprintable(PyObject* obj) noexcept {
    OwnedRef text = OwnedRef::steal(PyObject_Repr(obj));
    if (text) return text;
    // This also clears the exception, so the calls below start clean.
    PyErr_WriteUnraisable(obj);
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(obj)));
    OwnedRef shown;
    if (name) shown = OwnedRef::steal(PyUnicode_FromFormat("<unprintable %U object>", name.get()));
    // Either the name lookup or the formatting failed, leaving its error set.
    if (!shown) {
        PyErr_Clear();
        shown = OwnedRef::steal(PyUnicode_FromString("<unprintable object>"));
        if (!shown) PyErr_Clear();
    }
    return shown;
}

}  // namespace korvane::binding
