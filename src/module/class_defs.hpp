// The class descriptions, one per class, each defined beside the class's
// Python face in its own subsystem.
#pragma once

#include "binding/compat.hpp"

namespace korvane::module {

const binding::ClassDef* blocking_task_ctl_class_def() noexcept;
const binding::ClassDef* event_class_def() noexcept;
const binding::ClassDef* waiter_class_def() noexcept;
const binding::ClassDef* result_class_def() noexcept;
const binding::ClassDef* scheduled_io_class_def() noexcept;
const binding::ClassDef* runtime_class_def() noexcept;

}  // namespace korvane::module
