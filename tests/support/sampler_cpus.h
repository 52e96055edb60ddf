// A share of the CPUs for a crowd of sampling threads (Linux): the threads that exist when it is
// made are kept off the last quarter of the CPUs (at least one), and each sampler moves itself
// there. A thousand busy samplers on a machine of a few cores then take the same CPU time as
// eight, and the render keeps the rest of the CPUs in both cases, as it would on a machine with
// a core for each render thread; crowded on their share, the samplers are descheduled at any
// point of a sample. The process's CPUs come back when it goes.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace helio::testing {

class SamplerCpus {
  public:
    SamplerCpus() {
        CPU_ZERO(&all_);
        sched_getaffinity(0, sizeof all_, &all_);
        CPU_ZERO(&samplers_);
        others_ = all_;
        int keep = std::max(1, CPU_COUNT(&all_) / 4);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && keep > 0; --cpu) {
            if (CPU_ISSET(cpu, &all_) && CPU_COUNT(&others_) > 1) {
                CPU_SET(cpu, &samplers_);
                CPU_CLR(cpu, &others_);
                --keep;
            }
        }
        if (CPU_COUNT(&samplers_) == 0) samplers_ = all_;  // a single CPU: nothing to share
        SetForEveryThread(others_);
    }
    ~SamplerCpus() { SetForEveryThread(all_); }
    SamplerCpus(const SamplerCpus&) = delete;
    SamplerCpus& operator=(const SamplerCpus&) = delete;

    // Called by a sampler thread: moves it onto the samplers' share.
    void Enter() const { sched_setaffinity(0, sizeof samplers_, &samplers_); }

  private:
    static void SetForEveryThread(const cpu_set_t& set) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            const auto tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
            sched_setaffinity(tid, sizeof set, &set);
        }
    }

    cpu_set_t all_;
    cpu_set_t samplers_;
    cpu_set_t others_;
};

}  // namespace helio::testing
