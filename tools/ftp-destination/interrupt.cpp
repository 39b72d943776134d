// SPDX-License-Identifier: Apache-2.0
#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace ftpd {

namespace {

// Never destroyed: the thread may take a signal while the process exits.
struct Registry {
    std::mutex mutex;
    // Ids only grow, so walking the map backwards runs the newest action first.
    std::map<unsigned long, std::function<void()>> actions;
    unsigned long next_id = 0;
};
std::atomic<int> g_ending_signal{0};
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

[[noreturn]] void wait_and_end(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_ending_signal = sig;
    {
        // Held to the end: no new action starts, no guard goes away meanwhile.
        registry().mutex.lock();
        for (auto it = registry().actions.rbegin(); it != registry().actions.rend(); ++it)
            it->second();
    }
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    for (;;)
        ::pause();
}

}  // namespace

int ending_signal() { return g_ending_signal; }

void install_interrupt_handling() {
    sigset_t set = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_and_end, set).detach();
}

OnInterrupt::OnInterrupt(std::function<void()> action) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    id_ = r.next_id++;
    r.actions.emplace(id_, std::move(action));
}

OnInterrupt::~OnInterrupt() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.actions.erase(id_);
}

}  // namespace ftpd
