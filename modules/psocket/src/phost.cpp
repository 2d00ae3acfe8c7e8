// PHOST: a reliable-UDP transport host and the mutex around it; the mutex
// wrappers.
#include "phost.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pump.h"

#ifdef QEM_LOCK_CHECK
// Prints which lock rule was broken and where, then aborts, so a misuse stops at the call that
// made it instead of surfacing later as damage to the host.
void psocket_lock_violation(const char* what, const char* where) {
  std::fprintf(stderr, "lock check: %s in %s\n", what, where ? where : "?");
  std::fflush(stderr);
  std::abort();
}
#endif

// The mutex is set up before anything can lock it; m_host stays null until bind succeeds, and
// close and sleep treat a null host as unbound.
PHOST::PHOST() : m_host(nullptr) {
  psmutex_init(&mutex);
#ifdef QEM_LOCK_CHECK
  lockOwner = pthread_t();
  lockHeld = 0;
  lockCount = 0;
#endif
}

void PHOST::lock(const char* op) {
  // The mutex is made with default attributes, so it is not recursive; a thread that already holds
  // it must not lock it again, and this check catches that in a lock-checking build.
  assert_not_held(op);
  psmutex_lock(&mutex);
#ifdef QEM_LOCK_CHECK
  // The owner and the held flag are written only after the mutex is taken, so assert_held sees
  // them set only while this thread holds it.
  __atomic_store_n(&lockOwner, pthread_self(), __ATOMIC_RELAXED);
  __atomic_store_n(&lockHeld, 1, __ATOMIC_RELAXED);
  ++lockCount;
#endif
}

void PHOST::unlock() {
#ifdef QEM_LOCK_CHECK
  assert_held("unlock");
  // The held flag is cleared before the mutex is released; clearing it afterwards could wipe the
  // flag that another thread's lock has just set.
  __atomic_store_n(&lockHeld, 0, __ATOMIC_RELAXED);
#endif
  psmutex_unlock(&mutex);
}

void PHOST::assert_held(const char* where) const {
#ifdef QEM_LOCK_CHECK
  if (!__atomic_load_n(&lockHeld, __ATOMIC_RELAXED) ||
      !pthread_equal(__atomic_load_n(&lockOwner, __ATOMIC_RELAXED), pthread_self()))
    psocket_lock_violation("host entered without its lock", where);
#else
  (void)where;
#endif
}

void PHOST::assert_not_held(const char* where) const {
#ifdef QEM_LOCK_CHECK
  if (__atomic_load_n(&lockHeld, __ATOMIC_RELAXED) &&
      pthread_equal(__atomic_load_n(&lockOwner, __ATOMIC_RELAXED), pthread_self()))
    psocket_lock_violation("lock already held on entry", where);
#else
  (void)where;
#endif
}

int PHOST::bind(const sockaddr* name, int namelen, int maxc) {
  assert_not_held("PHOST::bind");
  RudpAddress address{};
  const RudpAddress* where = nullptr;
  // An address shorter than sockaddr_in leaves where null, and a null address is what the host is
  // created with; the port is turned into host byte order here.
  if (name && namelen >= static_cast<int>(sizeof(sockaddr_in))) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(name);
    address.host = in->sin_addr.s_addr;
    address.port = ntohs(in->sin_port);
    where = &address;
  }
  // Zero or a negative count fails before locking, because a negative maxc would become a huge
  // size_t in the create call.
  if (maxc <= 0) return -1;
  lock("PHOST::bind");
  // A second bind returns -1 and leaves the first host as it is; rudp_initialize is reached only
  // when no host exists yet.
  if (m_host || PS_CALL(this, rudp_initialize()) != 0) {  // already bound: keep that host
    unlock();
    return -1;
  }
  m_host = PS_CALL(this, rudp_host_create(where, nullptr, static_cast<size_t>(maxc), 4, 0, 0));
  bool ok = m_host != nullptr;
  unlock();
  return ok ? 0 : -1;
}

void PHOST::close() {
  assert_not_held("PHOST::close");
  lock("PHOST::close");
  if (m_host) {
    // A connection whose orderly disconnect has not completed (its
    // DISCONNECT may still wait behind data the send window holds back, or
    // be unanswered) is told once more, now and without waiting: the far
    // end must not keep serving a host that is gone.
    for (size_t i = 0; i < m_host->peerCount; ++i) {
      RudpPeer* p = &m_host->peers[i];
      if (p->state != RUDP_PEER_STATE_DISCONNECTED && p->state != RUDP_PEER_STATE_ZOMBIE)
        PS_CALL(this, rudp_peer_disconnect_now(p));
    }
    PS_CALL(this, rudp_host_destroy(m_host));
    // The pointer is cleared under the lock, so a later bind can create a new host.
    m_host = nullptr;
  }
  unlock();
}

void PHOST::sleep(long ms) {
  assert_not_held("PHOST::sleep");
  // A negative wait is clamped to zero, so the unsigned conversion below cannot turn it into a
  // very long wait.
  if (ms < 0) ms = 0;
  lock("PHOST::sleep");
  // With no host there is nothing to service, so the lock is released first and the thread just
  // sleeps.
  if (!m_host) {
    unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // The lock stays held for the whole wait, so other threads that call into this host block until
  // it returns.
  psocket_host_wait(this, m_host, static_cast<uint32_t>(ms));
  unlock();
}

void PHOST::usleep(long us) {
  // Unlike sleep, this never touches the host or its lock; it only lets time pass.
  if (us <= 0) return;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Thin pthread wrappers; each one returns the pthread result, 0 on success.
int psmutex_init(psmutex_t* m) { return pthread_mutex_init(m, nullptr); }
int psmutex_lock(psmutex_t* m) { return pthread_mutex_lock(m); }
int psmutex_unlock(psmutex_t* m) { return pthread_mutex_unlock(m); }
int psmutex_uninit(psmutex_t* m) { return pthread_mutex_destroy(m); }
