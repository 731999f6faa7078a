/*
 * Spin-wait hint: an x86 pause instruction, and an empty call on other architectures.
 */
#include "sync/cpu.hpp"

namespace korvane::sync {

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace korvane::sync
