// PHOST: one reliable-UDP transport host and the mutex that serialises every
// call into it, shared by the PSOCKET_UDP sockets of that host; and the thin
// mutex wrappers the socket layer and the core use.
//
// Built with QEM_LOCK_CHECK, the mutex records its owner: every call into
// the transport asserts that the calling thread holds it, and every locking
// operation asserts on entry that the calling thread does not.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <type_traits>

#include <rudp/rudp.h>

// Thin wrappers over the POSIX mutex calls.
typedef pthread_mutex_t psmutex_t;
int psmutex_init(psmutex_t* m);
int psmutex_lock(psmutex_t* m);
int psmutex_unlock(psmutex_t* m);
int psmutex_uninit(psmutex_t* m);

class PHOST {
 public:
  PHOST();

  // Creates the transport host on the IPv4 address and port of `name` with
  // `maxc` connection slots: 0, or -1 when no host could be created.
  int bind(const sockaddr* name, int namelen, int maxc);
  // Destroys the transport host (every slot with it).
  void close();
  // Services the host for up to `ms` milliseconds (returns early when the
  // host hands back an event); without a host, just pauses.
  void sleep(long ms);
  // Pauses `us` microseconds without servicing the host.
  void usleep(long us);
  // No destructor of its own: neither the host nor the mutex is destroyed,
  // and a PHOST may live in a record that is cleared byte by byte.

  // The mutex, with the lock checks of a QEM_LOCK_CHECK build.
  void lock(const char* op);
  void unlock();
  void assert_held(const char* where) const;
  void assert_not_held(const char* where) const;

  RudpHost* m_host;
  psmutex_t mutex;
#ifdef QEM_LOCK_CHECK
  pthread_t lockOwner;
  int lockHeld;
  unsigned long lockCount;  // times the mutex was taken
#endif
};

static_assert(std::is_trivially_copyable<PHOST>::value, "PHOST lives in records that are cleared byte by byte");

#ifdef QEM_LOCK_CHECK
// Reports a broken lock rule and ends the process.
[[noreturn]] void psocket_lock_violation(const char* what, const char* where);
#endif
