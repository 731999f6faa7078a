/*
 * Binds Python call arguments to an array of borrowed pointers, one per parameter, for both
 * vectorcall and tuple-and-dict calls. Both parsers clear the array, place positional arguments,
 * then keywords, and finally look for gaps among the required parameters. A null entry means "not
 * given" throughout, which is how doubled and missing arguments are detected, so this order
 * matters. Values are neither converted nor given new references here.
 */
#include "binding/args.hpp"

#include <cstring>
#include <string>

#include "binding/ref.hpp"

namespace korvane::binding {
namespace {

// Counts first and writes second, because the separators depend on the total. Two missing names
// give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the final "and".
void raise_missing(const Params& p, PyObject** out) noexcept {
    std::string names;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < p.required; ++i) {
        if (out[i] == nullptr) ++missing;
    }
    std::size_t seen = 0;
    for (std::size_t i = 0; i < p.required; ++i) {
        if (out[i] != nullptr) continue;
        ++seen;
        if (seen > 1) {
            if (missing > 2) names += ",";
            names += " ";
            if (seen == missing) names += "and ";
        }
        names += "'";
        names += p.names[i];
        names += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", p.fname,
                 missing, missing == 1 ? "" : "s", names.c_str());
}

// The verb agrees with the number given, the noun with the number accepted. With required 1, count
// 3 and given 4 the message says "takes from 1 to 3 positional arguments but 4 were given".
void raise_too_many(const Params& p, Py_ssize_t given) noexcept {
    const char* was = given == 1 ? "was" : "were";
    if (p.required == p.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                     p.fname, p.count, p.count == 1 ? "" : "s", given, was);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zu to %zu positional arguments but %zd %s given", p.fname,
                     p.required, p.count, given, was);
    }
}

// Places one keyword argument; -1 with TypeError for an unknown or doubled name.
int bind_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) noexcept {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return -1;
    }
    const char* name = PyUnicode_AsUTF8(key);
    // A string with lone surrogates has no UTF-8 form; the error set by the encoder is passed on.
    if (name == nullptr) return -1;
    for (std::size_t i = 0; i < p.count; ++i) {
        if (std::strcmp(name, p.names[i]) == 0) {
            // Filled already, by position or by an earlier keyword: f(1, a=2) ends here when a is
            // the first parameter.
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.fname,
                             name);
                return -1;
            }
            out[i] = value;
            return 0;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", p.fname, name);
    return -1;
}

int bind_positional(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                    PyObject** out) noexcept {
    for (std::size_t i = 0; i < p.count; ++i)
        out[i] = nullptr;
    // Must come before the copy, since out has room for only count entries.
    if (nargs > static_cast<Py_ssize_t>(p.count)) {
        raise_too_many(p, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    return 0;
}

int check_required(const Params& p, PyObject** out) noexcept {
    for (std::size_t i = 0; i < p.required; ++i) {
        if (out[i] == nullptr) {
            raise_missing(p, out);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int parse_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) noexcept {
    // The raw count may carry the vectorcall offset flag in its top bit, which has to be masked
    // off before the value is compared or used as an index.
    nargs = PyVectorcall_NARGS(nargs);
    if (bind_positional(p, args, nargs, out) < 0) return -1;
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            // Keyword values follow the positional ones in args: with nargs 2, the value for
            // kwnames[0] is args[2].
            if (bind_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out) < 0) return -1;
        }
    }
    return check_required(p, out);
}

int parse_tuple_dict(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // For an empty tuple nargs is 0, so nothing is read through this address.
    if (bind_positional(p, &PyTuple_GET_ITEM(args, 0), nargs, out) < 0) return -1;
    if (kwargs != nullptr) {
        // The dict belongs to this call alone, but keep the items alive while
        // we hold borrowed pointers into them.
        OwnedRef items = OwnedRef::steal(PyDict_Items(kwargs));
        if (!items) return -1;
        Py_ssize_t n = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (bind_keyword(p, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), out) < 0) {
                return -1;
            }
        }
        // The values stay referenced by kwargs, which the caller keeps alive.
    }
    return check_required(p, out);
}

int parse_none(const char* fname, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd %s given", fname,
                     nargs, nargs == 1 ? "was" : "were");
        return -1;
    }
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        // One step is enough, as only the first key is named in the message.
        PyDict_Next(kwargs, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return -1;
    }
    return 0;
}

int add_param_note(const char* name) noexcept {
    // Takes the exception out so that the calls below run with a clear error indicator.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return -1;
    OwnedRef note = OwnedRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
        OwnedRef r = OwnedRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        if (!r) {
            // The note is a courtesy: keep the original error.
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    // Gives the reference to exc back to the interpreter, so it is not released here.
    PyErr_SetRaisedException(exc);
    return -1;
}

}  // namespace korvane::binding
