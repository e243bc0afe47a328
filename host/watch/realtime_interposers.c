/* The process's own definitions of the allocator and of the lock, wait and sleep functions of
 * the C library. Every library loaded into the process reaches them before the C library's
 * own; each tells the realtime watch and goes on to the next definition. Written in C, whose
 * declarations of these functions carry no exception specifications. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

void mphost_note_forbidden_call(const char* function);

/* Set while a thread watches. Kept here, in code no sanitizer instruments, because the
 * allocator is called before a sanitizer's run-time is ready. */
__thread int mphost_watching;

static void tell(const char* function) {
    if (mphost_watching) mphost_note_forbidden_call(function);
}

/* dlsym may allocate while the allocator's next definition is still being looked up: such
 * requests are served from here and never given back. */
static _Alignas(16) char bootstrap[16384];
static size_t bootstrapUsed;
static int resolving;

static void* fromBootstrap(size_t size) {
    size = (size + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - bootstrapUsed) return NULL;
    void* p = bootstrap + bootstrapUsed;
    bootstrapUsed += size;
    return p;
}

static int isBootstrap(const void* p) {
    return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void* nextDefinition(const char* name) {
    const int outer = resolving;
    resolving = 1;
    void* found = dlsym(RTLD_NEXT, name);
    resolving = outer;
    return found;
}

#define NEXT(name) real_##name ? real_##name : (real_##name = nextDefinition(#name))

#define WATCHED_AS(label, result, name, parameters, arguments)                                     \
    static result(*real_##name) parameters;                                                        \
    result name parameters {                                                                       \
        result(*next) parameters = NEXT(name);                                                     \
        tell(label);                                                                               \
        return next arguments;                                                                     \
    }

#define WATCHED(result, name, parameters, arguments)                                               \
    WATCHED_AS(#name, result, name, parameters, arguments)

#define WATCHED_VOID(label, name, parameters, arguments)                                           \
    static void(*real_##name) parameters;                                                          \
    void name parameters {                                                                         \
        void(*next) parameters = NEXT(name);                                                       \
        tell(label);                                                                               \
        next arguments;                                                                            \
    }

/* The allocator's next definitions, looked up together. Blocks freed meanwhile wait until
 * free is known; blocks asked for meanwhile come from the bootstrap. */
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void (*real_free)(void*);
static void* pendingFrees[64];
static int pendingCount;

static void resolveAllocator(void) {
    if (resolving) return;
    void* foundMalloc = nextDefinition("malloc");
    void* foundCalloc = nextDefinition("calloc");
    void* foundFree = nextDefinition("free");
    real_malloc = foundMalloc;
    real_calloc = foundCalloc;
    real_free = foundFree;
    while (pendingCount > 0)
        real_free(pendingFrees[--pendingCount]);
}

void* malloc(size_t size) {
    if (!real_malloc) resolveAllocator();
    if (!real_malloc) return fromBootstrap(size);
    tell("malloc");
    return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (!real_calloc) resolveAllocator();
    if (!real_calloc) return fromBootstrap(count * size); /* static memory is zero */
    tell("calloc");
    return real_calloc(count, size);
}

void free(void* p) {
    if (!p || isBootstrap(p)) return;
    if (!real_free) resolveAllocator();
    if (!real_free) {
        if (pendingCount < 64) pendingFrees[pendingCount++] = p;
        return;
    }
    tell("free");
    real_free(p);
}

/* A bootstrap block moves to the real allocator when it grows. */
void* realloc(void* p, size_t size) {
    static void* (*real_realloc)(void*, size_t);
    if (isBootstrap(p)) {
        void* moved = malloc(size);
        const size_t held = (size_t)(bootstrap + sizeof bootstrap - (char*)p);
        if (moved) memcpy(moved, p, size < held ? size : held);
        return moved;
    }
    void* (*next)(void*, size_t) = NEXT(realloc);
    tell("realloc");
    return next(p, size);
}
WATCHED(void*, aligned_alloc, (size_t alignment, size_t size), (alignment, size))
WATCHED(int, posix_memalign, (void** p, size_t alignment, size_t size), (p, alignment, size))
WATCHED(void*, memalign, (size_t alignment, size_t size), (alignment, size))
WATCHED(void*, mmap, (void* a, size_t l, int prot, int flags, int fd, off_t offset),
        (a, l, prot, flags, fd, offset))
WATCHED(int, munmap, (void* a, size_t l), (a, l))
WATCHED(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
WATCHED(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
WATCHED(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
WATCHED(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
WATCHED(int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
WATCHED(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
WATCHED(int, pthread_cond_timedwait,
        (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
WATCHED(int, sem_wait, (sem_t * s), (s))
WATCHED(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
WATCHED(int, nanosleep, (const struct timespec* t, struct timespec* left), (t, left))
WATCHED(int, clock_nanosleep,
        (clockid_t c, int flags, const struct timespec* t, struct timespec* left),
        (c, flags, t, left))
WATCHED(int, usleep, (useconds_t t), (t))
WATCHED(unsigned, sleep, (unsigned t), (t))
WATCHED(int, sched_yield, (void), ())
WATCHED(int, poll, (struct pollfd * f, nfds_t n, int t), (f, n, t))
WATCHED(int, select, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
WATCHED(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
WATCHED(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))

/* The C++ allocation functions, by their linkage names: a sanitizer's run-time defines its own
 * rather than going through malloc. */
WATCHED_AS("operator new", void*, _Znwm, (size_t n), (n))
WATCHED_AS("operator new[]", void*, _Znam, (size_t n), (n))
WATCHED_AS("operator new", void*, _ZnwmRKSt9nothrow_t, (size_t n, const void* t), (n, t))
WATCHED_AS("operator new[]", void*, _ZnamRKSt9nothrow_t, (size_t n, const void* t), (n, t))
WATCHED_VOID("operator delete", _ZdlPv, (void* p), (p))
WATCHED_VOID("operator delete[]", _ZdaPv, (void* p), (p))
WATCHED_VOID("operator delete", _ZdlPvm, (void* p, size_t n), (p, n))
WATCHED_VOID("operator delete[]", _ZdaPvm, (void* p, size_t n), (p, n))
