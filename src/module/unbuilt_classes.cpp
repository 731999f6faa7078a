// Classes whose subsystems are not part of this build yet: the exec step
// leaves them out of the module.
#include "module/class_defs.hpp"

namespace korvane::module {

const binding::ClassDef* scheduled_io_class_def() noexcept {
    return nullptr;
}

}  // namespace korvane::module
