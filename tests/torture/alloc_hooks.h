// SPDX-License-Identifier: Apache-2.0
// The test program's own malloc family. Every call forwards to glibc's
// allocator; on the thread that armed it, the chosen allocation fails (NULL,
// errno ENOMEM), and while tracking is on, the blocks handed out are recorded
// until they are freed, by whichever thread frees them.
#ifndef FTPD_TESTS_ALLOC_HOOKS_H
#define FTPD_TESTS_ALLOC_HOOKS_H

#include <cstddef>

namespace alloc_hooks {

enum Kind { K_MALLOC, K_CALLOC, K_REALLOC, K_ALIGNED };

struct Block {
    const void *ptr;
    size_t size;
    unsigned long seq;   // order of allocation since the program started
    const void *caller;  // return address inside the allocating function
    Kind kind;
};

struct Injection {
    bool happened;
    unsigned long attempts;  // allocations seen while armed (up to the failure)
    Block failed;            // ptr is null
};

// Counts allocations on this thread from now on and fails the fail_at-th
// (1-based); 0 counts without failing.
void arm(unsigned long fail_at);
// Stops counting and returns what happened since arm().
Injection disarm();

// Records every block allocated on this thread while on.
void set_tracking(bool on);

// Blocks recorded and not freed yet; at most max of them are copied.
size_t live(Block *out, size_t max);
void forget_live();

// Allocations counted process-wide, so that a test can show the hooks are in use.
unsigned long total_allocations();

const char *kind_name(Kind k);

}  // namespace alloc_hooks

#endif
