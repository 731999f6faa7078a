#include "sync/line_block.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace korvane::sync {
namespace {

struct FreeBlock {
    FreeBlock* next;
};

struct KeptBlocks {
    FreeBlock* head = nullptr;
    std::uint32_t count = 0;
    // The thread's exit handler is installed; once it has run, releases go
    // to the system.
    bool installed = false;
    bool closed = false;
};

// constinit and trivially destructible: reached without a TLS wrapper call.
constinit thread_local KeptBlocks kept;

struct DrainAtExit {
    bool armed = false;
    ~DrainAtExit() {
        while (kept.head != nullptr)
            std::free(std::exchange(kept.head, kept.head->next));
        kept.count = 0;
        kept.closed = true;
    }
};
thread_local DrainAtExit drain_at_exit;

}  // namespace

void* line_block_allocate() noexcept {
    if (FreeBlock* block = kept.head) {
        kept.head = block->next;
        --kept.count;
        return block;
    }
    return std::aligned_alloc(line_block_size, line_block_size);
}

void line_block_release(void* block) noexcept {
    if (block == nullptr) return;
    if (!line_blocks_are_kept || kept.closed || kept.count >= line_blocks_kept_bound) {
        std::free(block);
        return;
    }
    if (!kept.installed) {
        // First use on this thread: touching the exit handler constructs it
        // and schedules its destructor.
        drain_at_exit.armed = true;
        kept.installed = true;
    }
    kept.head = new (block) FreeBlock{kept.head};
    ++kept.count;
}

std::size_t line_blocks_kept() noexcept {
    return kept.count;
}

}  // namespace korvane::sync
