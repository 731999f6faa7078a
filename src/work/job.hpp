// Jobs: everything a worker runs. A job is one heap record whose first field
// names its kind's table (destroy, run); queues hold one pointer per job and
// a job is moved, never copied: one queue slot, one running worker or one
// holder owns it. Payloads hold Python references, so destroy and run are
// called only on attached threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::sync {
class Parker;
template <class T>
class Deque;
}  // namespace korvane::sync

namespace korvane::work {

struct Job;
struct WorkerSleepState;

// What a running job receives: built by each worker on its own stack.
struct WorkerContext {
    void* runtime;  // the Runtime object the worker serves (borrowed PyObject*)
    sync::Deque<Job>* local_queue;
    // First in, first out: the steps of tasks that yielded None on this
    // worker, behind everything the worker holds.
    sync::Deque<Job>* yield_queue;
    WorkerSleepState* sleep_state;
    std::size_t index;
    sync::Parker* parker;
    // The worker's count of own jobs since its last periodic look (only the
    // worker touches it); never null.
    std::uint32_t* own_in_a_row;
};

struct JobKind {
    // Releases what the payload owns without running it, and frees the record.
    void (*destroy)(Job* job) noexcept;
    // Runs the job; consumes it (frees it, or hands the record on whole).
    void (*run)(Job* job, WorkerContext& context) noexcept;
};

struct Job {
    const JobKind* kind;
};

inline void job_destroy(Job* job) noexcept {
    job->kind->destroy(job);
}
inline void job_run(Job* job, WorkerContext& context) noexcept {
    job->kind->run(job, context);
}

// A job record with its payload. Kinds define the payload and two functions
// over JobOf<Payload>; `job_kind_of` builds their table.
template <class Payload>
struct JobOf : Job {
    Payload payload;
};

template <class Payload>
Payload& payload_of_job(Job* job) noexcept {
    return static_cast<JobOf<Payload>*>(job)->payload;
}

template <class Payload>
Job* job_new(const JobKind* kind, Payload&& payload) noexcept {
    auto* job = new JobOf<Payload>{{kind}, static_cast<Payload&&>(payload)};
    return job;
}

// destroy for kinds whose payload releases everything in its destructor.
template <class Payload>
void job_delete(Job* job) noexcept {
    delete static_cast<JobOf<Payload>*>(job);
}

}  // namespace korvane::work
