// The stream-buffer bridge: the one place where the player touches the
// streaming core. CStreamBuffer owns the core's process record, reserves the
// local peer port and picks the player port, initialises the core once, runs
// each channel on a stream thread (the core's channel loop) and a status
// thread (a poll every 500 ms), and turns the status into SDL user events for
// the main thread. The plain entry functions at the end are what the main
// window calls.
#ifndef QEM_CSTREAMBUFFER_H
#define QEM_CSTREAMBUFFER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "PlayerEvents.h"
#include "datatype.h"
#include "spchannel.h"

class CStreamBuffer;

// Thread creation of the bridge's two threads; tests replace it to make a
// start fail.
extern int (*qem_bridge_thread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The login password handed to the core (which does not use it): the
// setting loginPassword (QEM_LOGIN_PASSWORD, "zuql" by default). Never printed.
const char* qem_login_password();

// Runs the owner's StreamingProc on a POSIX thread of its own.
class CStreamThread {
 public:
  explicit CStreamThread(CStreamBuffer* owner) : m_owner(owner) {}
  short StartThread();  // 0 when the thread was created
  short Join();         // the join result, 0 when joined
  static void* Entry(void* arg);
  void ExitThread();    // ends the calling thread
  short KillThread();   // signal 0: whether the thread exists
  void Run();           // the procedure on the calling thread

 private:
  CStreamBuffer* m_owner;
  pthread_t m_thread{};
  bool m_started = false;
};

// Runs the owner's UpdateStatusProc on a POSIX thread of its own.
class CStreamStatusThread {
 public:
  explicit CStreamStatusThread(CStreamBuffer* owner) : m_owner(owner) {}
  short StartThread();
  short Join();
  static void* Entry(void* arg);
  void ExitThread();
  short KillThread();
  void Run();

 private:
  CStreamBuffer* m_owner;
  pthread_t m_thread{};
  bool m_started = false;
};

class CStreamBuffer {
 public:
  CStreamBuffer();
  virtual ~CStreamBuffer();

  bool Initialize();
  int GetPlayerPort();
  void SetUserID(uint64_t id);
  bool StartBuffering();
  bool StopBuffering();
  bool Uninitialize();
  void StreamingProc();
  void UpdateStatusProc();
  void UpdateStatus();
  // Maps a status code to its SDL user event and pushes it. True when the
  // event was pushed or the code has none; false when SDL's queue refused it.
  bool PostStatusMessage(int status, int size, void* data);
  bool IsBuffered();

  // For the entry functions and tests.
  bool running() const { return m_statusRun.load() || m_streamRun.load(); }
  bool statusRunning() const { return m_statusRun.load(); }
  bool initialized() const { return m_initialized; }
  int playerPort() const { return m_playerPort; }
  int localPort() const { return m_localPort; }
  // The stream address of the current channel (the bridge's own copy).
  const stream_address& streamAddress() const { return m_addr; }
  bool setStreamAddress(const stream_address* addr);
  void setLogin(const char* user, const char* pass) {
    m_username = user;
    m_password = pass;
  }
  speer_global_data* record() { return &m_spglb; }

 private:
  CStreamBuffer(const CStreamBuffer&) = delete;
  CStreamBuffer& operator=(const CStreamBuffer&) = delete;

  void closeSockets();
  void sleepPoll();

  CStreamThread* m_pStreamThread = nullptr;
  CStreamStatusThread* m_pStatusThread = nullptr;
  speer_stat m_stat{};              // filled by every poll
  speer_global_data m_spglb{};      // the core's process record, set up by the core
  std::string m_username;           // "Default"
  std::string m_password;           // the login password setting
  std::string m_peerID;             // empty
  std::string m_sessKey;            // empty
  int m_version = 0;
  int m_tcpSock = -1;               // reserved local port, TCP
  int m_udpSock = -1;               // reserved local port, UDP
  int m_playerPort = 0;
  int m_localPort = 0;              // 3900..13899
  stream_address m_addr{nullptr, 0, -1, {}};  // stream address of the current channel
  std::string m_localPlayUrl;       // player port and play path, for the log
  bool m_initialized = false;
  bool m_playerStarted = false;     // the start-player event was taken by SDL
  bool m_startPending = false;      // the start-player event is still to be taken
  bool m_bufferingReported = false;
  std::atomic<bool> m_statusRun{false};
  std::atomic<bool> m_streamRun{false};
  int m_errorCode = 0;              // slot 0's sperrno when the channel ended
  bool m_reasonShown = false;       // the channel's end and its reason were printed
  uint64_t m_userID = 0;
  unsigned m_lastRestart = 0;       // ms (restart_clock_ms) of the player's start or last restart
  bool m_restartDue = false;        // restart advice taken and not yet acted on (too soon then)
  bool m_uninitialized = false;
  std::mutex m_sleepLock;           // lets StopBuffering cut the status sleep short
  std::condition_variable m_sleepCv;
  bool m_connectingPosted = false;  // under m_sleepLock: the status thread may poll
};

// The one bridge of the process; null before InitStream and after UninitStream.
extern CStreamBuffer* gStrmBuf;

int InitStream();
// Starts the channel of a stream address record (copied), unless one runs.
int StartStreaming(const stream_address* addr);
// The same for the text of an address, read once (stream_address_parse); one
// that cannot be read starts a channel that ends at once, as the core runs
// nothing for it.
int StartStreaming(const char* url);
int StopStreaming();
int getPlayerPort();
int UninitStream();
bool isPlaying();

#endif
