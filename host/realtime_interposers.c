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
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

void mphost_note_forbidden_call(const char* function);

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
    resolving = 1;
    void* found = dlsym(RTLD_NEXT, name);
    resolving = 0;
    return found;
}

#define NEXT(name) real_##name ? real_##name : (real_##name = nextDefinition(#name))

#define WATCHED(result, name, parameters, arguments)                                               \
    static result(*real_##name) parameters;                                                        \
    result name parameters {                                                                       \
        result(*next) parameters = NEXT(name);                                                     \
        mphost_note_forbidden_call(#name);                                                         \
        return next arguments;                                                                     \
    }

void* malloc(size_t size) {
    static void* (*real_malloc)(size_t);
    if (resolving) return fromBootstrap(size);
    void* (*next)(size_t) = NEXT(malloc);
    mphost_note_forbidden_call("malloc");
    return next(size);
}

void* calloc(size_t count, size_t size) {
    static void* (*real_calloc)(size_t, size_t);
    if (resolving) return fromBootstrap(count * size); /* static memory is zero */
    void* (*next)(size_t, size_t) = NEXT(calloc);
    mphost_note_forbidden_call("calloc");
    return next(count, size);
}

void free(void* p) {
    static void (*real_free)(void*);
    if (!p || isBootstrap(p)) return;
    void (*next)(void*) = NEXT(free);
    mphost_note_forbidden_call("free");
    next(p);
}

WATCHED(void*, realloc, (void* p, size_t size), (p, size))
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
