// Clang's thread-safety annotations, so that the compiler checks what a header says in prose
// about which lock guards what: GUARDED_BY on a member, REQUIRES on a function that needs a lock
// held, ACQUIRE/RELEASE on functions that take or give one. A clang build with -Wthread-safety
// (QVSSO_THREAD_SAFETY_ANALYSIS) rejects an access without the lock; other compilers ignore them.
// The locks to annotate are Quorvane::Sync::Mutex and RecursiveMutex (Mutex.h): the standard
// library's mutexes carry no annotations.
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// For a function whose locking the analysis cannot follow (it releases and retakes a lock it was
// given); say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
