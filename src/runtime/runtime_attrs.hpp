// Runtime's nine attributes: the clock, two read-only views of the
// configuration, three object fields and three flags. Any thread.
#pragma once

#include <Python.h>

namespace korvane::runtime {

extern PyGetSetDef runtime_getset[];

}  // namespace korvane::runtime
