// SPDX-License-Identifier: Apache-2.0
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run as the signal would, after removing
// what the run made in $TMPDIR and giving the terminal its echo back. The
// signals are taken by a thread of their own (sigwait), so the clean-up may
// do ordinary work, whatever the plug-in is in the middle of.
#ifndef FTPD_TOOL_INTERRUPT_H
#define FTPD_TOOL_INTERRUPT_H

#include <functional>

namespace ftpd {

// Blocks the four signals and starts the thread. Call first in main(),
// before any other thread exists, so that every thread inherits the mask.
void install_interrupt_handling();

// An action for the clean-up, while the guard lives. Actions run in reverse
// order of registration.
// The signal that is ending the run, for the actions; 0 before one came.
int ending_signal();

class OnInterrupt {
public:
    explicit OnInterrupt(std::function<void()> action);
    ~OnInterrupt();
    OnInterrupt(const OnInterrupt &) = delete;
    OnInterrupt &operator=(const OnInterrupt &) = delete;

private:
    unsigned long id_;
};

}  // namespace ftpd

#endif
