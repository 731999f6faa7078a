// Deliberate faults that a sanitizer run must report. If one of these passes
// silently, the sanitizer is not watching and a clean run proves nothing.
#include <Python.h>

#include <atomic>
#include <climits>
#include <thread>

namespace {

constexpr int kRounds = 100000;

// Neither counter is reset, so results accumulate across calls.
long plain_counter = 0;
std::atomic<long> atomic_counter{0};

// Both threads are joined before returning, so callers can read the counters without further
// synchronisation.
template <typename Body>
void on_two_threads(Body body) {
    std::thread a(body);
    std::thread b(body);
    a.join();
    b.join();
}

PyObject* race(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS;
    on_two_threads([] {
        for (int i = 0; i < kRounds; ++i) {
            // Separate load and store: if both threads read 5, both write 6 and one bump is lost.
            plain_counter = plain_counter + 1;
        }
    });
    Py_END_ALLOW_THREADS;
    return PyLong_FromLong(plain_counter);
}

// The same work, synchronised: it must stay clean.
PyObject* no_race(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS;
    on_two_threads([] {
        for (int i = 0; i < kRounds; ++i) {
            // Relaxed order is enough because only the count matters and the joins order the final
            // load; a first call yields 200000.
            atomic_counter.fetch_add(1, std::memory_order_relaxed);
        }
    });
    Py_END_ALLOW_THREADS;
    return PyLong_FromLong(atomic_counter.load());
}

PyObject* use_after_free(PyObject*, PyObject*) {
    // The pointer itself is volatile, so it is reloaded for the read and the compiler cannot
    // assume it still names the freed block.
    char* volatile block = new char[8]();
    delete[] block;
    return PyLong_FromLong(block[0]);
}

PyObject* signed_overflow(PyObject*, PyObject*) {
    // Reading the operand through volatile keeps the addition at run time instead of letting it
    // fold to a constant.
    volatile int one = 1;
    int top = INT_MAX;
    return PyLong_FromLong(top + one);
}

PyMethodDef methods[] = {
    {"race", race, METH_NOARGS, "Two threads bump a plain counter."},
    {"no_race", no_race, METH_NOARGS, "Two threads bump an atomic counter."},
    {"use_after_free", use_after_free, METH_NOARGS, "Reads a freed heap block."},
    {"signed_overflow", signed_overflow, METH_NOARGS, "Overflows a signed int."},
    {nullptr, nullptr, 0, nullptr},
};

// Declares that the module runs without the GIL, so importing it on a free-threaded interpreter
// does not switch the GIL back on.
PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_sanitizer_canary",
    "Deliberate faults for checking that a sanitizer run reports them.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__sanitizer_canary() {
    // Returns the definition rather than a finished module; the import machinery then creates the
    // module and applies the slots.
    return PyModuleDef_Init(&definition);
}
