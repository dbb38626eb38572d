// Attributes for clang's thread-safety analysis (-Wthread-safety).
//
// They state in a declaration which lock a function needs, takes or gives back, so that clang
// checks every caller at compile time. Other compilers see nothing: the macros expand to no
// tokens there. The names follow clang's documentation; a capability expression names the lock
// as the code reaches it ("Lock", "FlowList.Lock").
#pragma once

#if defined(__clang__)
#define VANDREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VANDREL_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) VANDREL_THREAD_ATTRIBUTE(capability(name))
// An RAII type that holds a lock from its constructor to its destructor.
#define SCOPED_CAPABILITY VANDREL_THREAD_ATTRIBUTE(scoped_lockable)
// The caller must hold the lock.
#define REQUIRES(...) VANDREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) VANDREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function gives back a lock the caller held.
#define RELEASE(...) VANDREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The same for a shared hold: readers that may hold the lock together.
#define ACQUIRE_SHARED(...) VANDREL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VANDREL_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// The function holds the lock afterwards exactly when it returns the given value.
#define TRY_ACQUIRE(...) VANDREL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function is left unchecked; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS VANDREL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
