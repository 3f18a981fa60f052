// Runs independent jobs on several threads. Each job writes only its own result slot,
// so what the jobs produce never depends on which thread ran them or when.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace sigforge {

// The processors this process may run on (a taskset or container limit counts).
inline unsigned AvailableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Calls job(i) once for each i of `order` on at most `threads` threads; jobs are taken
// in the order given, so a caller lists its longest jobs first.
template <typename Job>
void RunJobs(const std::vector<size_t>& order, unsigned threads, Job job) {
    const size_t workers = std::min<size_t>(std::max(1u, threads), order.size());
    if (workers <= 1) {
        for (size_t i : order) job(i);
        return;
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < order.size(); k = next++) job(order[k]);
    };
    std::vector<std::thread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
}

}  // namespace sigforge
