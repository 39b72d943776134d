// SPDX-License-Identifier: Apache-2.0
// Interposes the malloc family for the whole process (the program's symbols
// come before libc's, so libcurl, OpenSSL and libc's own fopen, strdup or
// asprintf all land here). Nothing in this file may allocate.
#include "alloc_hooks.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

using alloc_hooks::Block;
using alloc_hooks::Kind;

// Each thread has its own copy of these, so a thread that never called arm() or set_tracking() has
// its allocations neither failed nor recorded, while a free on it still clears a recorded block.
thread_local bool t_tracking = false;
thread_local bool t_armed = false;
thread_local unsigned long t_fail_at = 0;
thread_local unsigned long t_count = 0;
thread_local alloc_hooks::Injection t_injection {};

std::atomic<unsigned long> g_total {0};

// Open addressing with tombstones; big enough for any one lifecycle.
constexpr size_t kSlots = size_t {1} << 17;
// Marks an erased slot with an address that no allocation returns; a null ptr means never used and
// ends a search.
const void *const kTomb = reinterpret_cast<const void *>(uintptr_t {1});
Block g_slots[kSlots];
size_t g_used = 0;  // live entries
// Guards g_slots, g_used and the sequence number in record(). It is not recursive, and free()
// takes it for each non-null pointer, so code that holds it must not allocate or free.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

struct Lock {
    Lock() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { g_lock.clear(std::memory_order_release); }
};

size_t slot_of(const void *p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(v >> 20) & (kSlots - 1);
}

[[noreturn]] void die(const char *why) {
    // Goes straight to the descriptor, since stdio could allocate and come back into these hooks
    // while the lock is held.
    ssize_t ignored = write(2, why, std::strlen(why));
    (void)ignored;
    std::abort();
}

// The block must not be in the table yet: the search takes the first usable slot and does not look
// for a duplicate. Live entries stop at half the slots, 65536, so the loop always meets an empty
// or erased one.
void record(const void *p, size_t size, Kind kind, const void *caller) {
    static unsigned long seq = 0;
    Lock lock;
    if (g_used >= kSlots / 2) die("alloc_hooks: tracking table full\n");
    for (size_t i = slot_of(p);; i = (i + 1) & (kSlots - 1)) {
        if (g_slots[i].ptr == nullptr || g_slots[i].ptr == kTomb) {
            g_slots[i] = Block {p, size, ++seq, caller, kind};
            ++g_used;
            return;
        }
    }
}

// Removes p; true when it was recorded.
bool erase(const void *p, Block *was = nullptr) {
    Lock lock;
    if (g_used == 0) return false;
    for (size_t i = slot_of(p);; i = (i + 1) & (kSlots - 1)) {
        if (g_slots[i].ptr == nullptr) return false;
        if (g_slots[i].ptr == p) {
            if (was != nullptr) *was = g_slots[i];
            // A null here would cut other searches short: with p in slot 5 and q, of the same
            // hash, pushed on to slot 6, erase(q) would stop at slot 5 and q would stay listed as
            // live.
            g_slots[i].ptr = kTomb;
            --g_used;
            return true;
        }
    }
}

// True when this allocation is the one to fail.
bool must_fail(size_t size, Kind kind, const void *caller) {
    g_total.fetch_add(1, std::memory_order_relaxed);
    // With arm(3), two calls raise t_count to 2 and go through, the third fails, and later ones
    // return here, so the count stays at 3. With arm(0) the count is already 1 at the first
    // comparison and does not match.
    if (!t_armed || t_injection.happened) return false;
    ++t_count;
    if (t_count != t_fail_at) return false;
    t_injection.happened = true;
    // Here seq is the position within the armed stretch, not the global order that record() gives:
    // 1 means the first allocation after arm().
    t_injection.failed = Block {nullptr, size, t_count, caller, kind};
    errno = ENOMEM;
    return true;
}

void *finish(void *p, size_t size, Kind kind, const void *caller) {
    if (p != nullptr && t_tracking) record(p, size, kind, caller);
    return p;
}

void *aligned(size_t alignment, size_t size, const void *caller) {
    if (must_fail(size, alloc_hooks::K_ALIGNED, caller)) return nullptr;
    return finish(__libc_memalign(alignment, size), size, alloc_hooks::K_ALIGNED, caller);
}

}  // namespace

namespace alloc_hooks {

void arm(unsigned long fail_at) {
    t_injection = Injection {};
    t_count = 0;
    t_fail_at = fail_at;
    t_armed = true;
}

Injection disarm() {
    t_armed = false;
    Injection r = t_injection;
    r.attempts = t_count;
    return r;
}

void set_tracking(bool on) { t_tracking = on; }

// Returns the full count even when it exceeds max: with 20 live blocks and max 16, it copies 16
// and returns 20. The copies come in table order, not by age.
size_t live(Block *out, size_t max) {
    Lock lock;
    size_t n = 0;
    for (size_t i = 0; i < kSlots && n < g_used; ++i) {
        if (g_slots[i].ptr == nullptr || g_slots[i].ptr == kTomb) continue;
        if (n < max) out[n] = g_slots[i];
        ++n;
    }
    return g_used;
}

// Frees nothing: a later free() of a forgotten block finds no entry and still hands it to glibc.
void forget_live() {
    Lock lock;
    std::memset(g_slots, 0, sizeof g_slots);
    g_used = 0;
}

unsigned long total_allocations() { return g_total.load(); }

const char *kind_name(Kind k) {
    switch (k) {
        case K_MALLOC: return "malloc";
        case K_CALLOC: return "calloc";
        case K_REALLOC: return "realloc";
        case K_ALIGNED: return "aligned";
    }
    return "?";
}

}  // namespace alloc_hooks

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size) {
    const void *caller = __builtin_return_address(0);
    if (must_fail(size, alloc_hooks::K_MALLOC, caller)) return nullptr;
    return finish(__libc_malloc(size), size, alloc_hooks::K_MALLOC, caller);
}

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size) {
    const void *caller = __builtin_return_address(0);
    size_t total = 0;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (must_fail(total, alloc_hooks::K_CALLOC, caller)) return nullptr;
    return finish(__libc_calloc(n, size), total, alloc_hooks::K_CALLOC, caller);
}

__attribute__((visibility("default"))) void *realloc(void *p, size_t size) {
    const void *caller = __builtin_return_address(0);
    if (p != nullptr && size == 0) {
        // glibc frees the block and returns NULL: nothing is allocated.
        erase(p);
        return __libc_realloc(p, 0);
    }
    if (must_fail(size, alloc_hooks::K_REALLOC, caller)) return nullptr;
    Block old {};
    // A block of the lifecycle stays one after it moved.
    bool was_tracked = p != nullptr && erase(p, &old);
    // The old entry is gone before this call, because another thread may be given the old address
    // as soon as glibc lets go of it, and a late erase would remove that thread's entry.
    void *q = __libc_realloc(p, size);
    if (q == nullptr) {
        // The old block is still valid after a failed realloc, so its entry goes back, under a new
        // sequence number.
        if (was_tracked) record(p, old.size, old.kind, old.caller);
        return nullptr;
    }
    if (was_tracked || t_tracking) record(q, size, alloc_hooks::K_REALLOC, caller);
    return q;
}

__attribute__((visibility("default"))) void *reallocarray(void *p, size_t n, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, total);
}

__attribute__((visibility("default"))) void free(void *p) {
    if (p == nullptr) return;
    erase(p);
    __libc_free(p);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size) {
    return aligned(alignment, size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size) {
    return aligned(alignment, size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment, size_t size) {
    // With 8-byte pointers, 24 is refused as no power of two (24 & 23 is 16), 4 as no multiple of
    // 8, and 16 passes.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void *) != 0) return EINVAL;
    int saved = errno;
    void *p = aligned(alignment, size, __builtin_return_address(0));
    if (p == nullptr) return ENOMEM;
    errno = saved;
    *out = p;
    return 0;
}

__attribute__((visibility("default"))) void *valloc(size_t size) {
    return aligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void *pvalloc(size_t size) {
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 and the mask cuts it to
    // 8192.
    return aligned(page, (size + page - 1) & ~(page - 1), __builtin_return_address(0));
}

}  // extern "C"
