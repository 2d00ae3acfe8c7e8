// The stream-buffer bridge: port reservation and core start-up, the stream
// and status threads of a channel, the status-to-event mapping, and the
// entry functions of the main window.
#include "CStreamBuffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "settings.h"
#include "spchannel.h"

int (*qem_bridge_thread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = pthread_create;

const char* qem_login_password() { return qem_settings_get()->loginPassword; }

CStreamBuffer* gStrmBuf = nullptr;

namespace {

// The bridge's own lines, each on the terminal when it is written: most have
// no line end, so standard output would hold them until the process ends.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

const int kPollMs = 500;
const int kPortTries = 20;
const int kPlayerPorts[] = {8901, 8903, 8905, 8907, 8911, 8913, 8915, 8917};
const int kPlayerPortFallback = 8900;
const unsigned kRestartTicks = 9999;  // ms between two player restarts, at least

// A steady clock in ms for the restart bound (the processor time of the
// process says nothing about the time between two restarts).
unsigned restart_clock_ms() {
  return (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A TCP or UDP socket with SO_REUSEADDR off, or -1.
int reserveSocket(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool bindTo(int fd, uint32_t addr, int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons((uint16_t)port);
  return bind(fd, (sockaddr*)&a, sizeof a) == 0;
}

bool pushUserEvent(int type, int code) {
  SDL_Event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = (Uint8)type;
  ev.user.type = (Uint8)type;
  ev.user.code = code;
  return SDL_PushEvent(&ev) == 0;
}

}  // namespace

// ---- threads -------------------------------------------------------------------

short CStreamThread::StartThread() {
  int r = qem_bridge_thread_create(&m_thread, nullptr, Entry, this);
  m_started = r == 0;
  return (short)r;
}

short CStreamThread::Join() {
  if (!m_started) return 0;
  m_started = false;
  return (short)pthread_join(m_thread, nullptr);
}

void* CStreamThread::Entry(void* arg) {
  CStreamThread* t = static_cast<CStreamThread*>(arg);
  if (t && t->m_owner) t->m_owner->StreamingProc();
  return nullptr;
}

void CStreamThread::ExitThread() { pthread_exit(nullptr); }

short CStreamThread::KillThread() { return m_started ? (short)pthread_kill(m_thread, 0) : (short)-1; }

void CStreamThread::Run() {
  if (m_owner) m_owner->StreamingProc();
}

short CStreamStatusThread::StartThread() {
  int r = qem_bridge_thread_create(&m_thread, nullptr, Entry, this);
  m_started = r == 0;
  return (short)r;
}

short CStreamStatusThread::Join() {
  if (!m_started) return 0;
  m_started = false;
  return (short)pthread_join(m_thread, nullptr);
}

void* CStreamStatusThread::Entry(void* arg) {
  CStreamStatusThread* t = static_cast<CStreamStatusThread*>(arg);
  if (t && t->m_owner) t->m_owner->UpdateStatusProc();
  return nullptr;
}

void CStreamStatusThread::ExitThread() { pthread_exit(nullptr); }

short CStreamStatusThread::KillThread() { return m_started ? (short)pthread_kill(m_thread, 0) : (short)-1; }

void CStreamStatusThread::Run() {
  if (m_owner) m_owner->UpdateStatusProc();
}

// ---- the bridge ------------------------------------------------------------------

CStreamBuffer::CStreamBuffer() : m_username("Default"), m_password(qem_login_password()) {}

CStreamBuffer::~CStreamBuffer() {
  Uninitialize();
  // The slots' own resources (their mutexes and transport host objects).
  spchannel_uninit_sc(&m_spglb);
  stream_address_release(&m_addr);
}

bool CStreamBuffer::setStreamAddress(const stream_address* addr) {
  stream_address_release(&m_addr);
  return stream_address_copy(&m_addr, addr) == 0;
}

void CStreamBuffer::closeSockets() {
  if (m_tcpSock >= 0) close(m_tcpSock);
  if (m_udpSock >= 0) close(m_udpSock);
  m_tcpSock = m_udpSock = -1;
}

bool CStreamBuffer::Initialize() {
  m_tcpSock = reserveSocket(SOCK_STREAM);
  m_udpSock = reserveSocket(SOCK_DGRAM);
  if (m_tcpSock < 0 || m_udpSock < 0) {
    say("Core: Create socket error\n");
    closeSockets();
    return false;
  }
  srand((unsigned)time(nullptr));
  bool reserved = false;
  int port = 0;
  for (int tries = 0; tries < kPortTries && !reserved; tries++) {
    port = rand() % 10000 + 3900;
    bool tcp = bindTo(m_tcpSock, INADDR_LOOPBACK, port);
    bool udp = tcp && bindTo(m_udpSock, INADDR_LOOPBACK, port);
    if (tcp && udp) {
      reserved = true;
      break;
    }
    // The next try starts from sockets that are not bound.
    if (tcp) {
      close(m_tcpSock);
      m_tcpSock = reserveSocket(SOCK_STREAM);
    }
    if (m_tcpSock < 0) {
      say("Core: Create socket error\n");
      closeSockets();
      return false;
    }
  }
  if (!reserved) {
    say("%s - Cannot bind TCP and UDP ports.", "Initialize");
    closeSockets();
    return false;
  }
  m_localPort = port;
  m_playerPort = GetPlayerPort();
  if (m_playerPort < 0) {  // no probe socket: no player port to offer
    say("Core: Create socket error\n");
    closeSockets();
    return false;
  }
  say("Core: Initialzed successfully - local port=%d; player port=%d", m_localPort, m_playerPort);

  int r = spchannel_init_sc(&m_spglb, "0", m_username.c_str(), m_password.c_str(), m_userID, m_peerID.c_str(),
                            m_sessKey.c_str(), m_version);
  if (r == 0) {
    PostStatusMessage(STATUS_PEERS_READY, 0, nullptr);
    say("%s - Peers has been initialized.", "Initialize");
    m_initialized = true;
    return true;
  }
  say("%s - Peers initialize failed. Try %d", "Initialize", 1);
  say("%s - Peers initialize failed: Reach max retry count = %d.", "Initialize", 1);
  PostStatusMessage(STATUS_INIT_FAILED, 0, nullptr);
  return false;
}

int CStreamBuffer::GetPlayerPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  for (int port : kPlayerPorts) {
    if (bindTo(fd, INADDR_ANY, port)) {
      close(fd);
      return port;
    }
  }
  close(fd);
  return kPlayerPortFallback;
}

void CStreamBuffer::SetUserID(uint64_t id) {
  if (id)
    SetUserId(&m_spglb, id);
  else
    ClearUserId(&m_spglb);
  m_userID = id;
}

bool CStreamBuffer::StartBuffering() {
  if (!m_initialized || m_streamRun.load() || m_statusRun.load()) return true;
  // Threads of a channel that ended by itself are joined before new ones
  // take their place.
  if (m_pStatusThread || m_pStreamThread) StopBuffering();
  m_bufferingReported = false;
  m_playerStarted = false;
  m_startPending = false;
  m_errorCode = 0;
  m_reasonShown = false;
  m_connectingPosted = false;
  m_streamRun.store(true);
  m_statusRun.store(true);

  // The core's slots are reset before any thread of the channel exists.
  SetUserID(m_userID);
  spchannel_schedule_sc_init(&m_spglb, "0", m_localPort, m_playerPort, 0, 0);

  m_pStreamThread = new CStreamThread(this);
  if (m_pStreamThread->StartThread() != 0) {
    say("Can't create streaming thread!\n");
    delete m_pStreamThread;
    m_pStreamThread = nullptr;
    m_streamRun.store(false);
    m_statusRun.store(false);
    return false;
  }
  m_pStatusThread = new CStreamStatusThread(this);
  if (m_pStatusThread->StartThread() != 0) {
    say("Can't create streaming thread!\n");
    delete m_pStatusThread;
    m_pStatusThread = nullptr;
    StopBuffering();  // ends the stream thread that did start
    return false;
  }
  PostStatusMessage(STATUS_CONNECTING, 0, nullptr);
  {
    // The status thread polls only now, so that no status event of the
    // channel can come before its EVENT_CONNECTING.
    std::lock_guard<std::mutex> g(m_sleepLock);
    m_connectingPosted = true;
  }
  m_sleepCv.notify_all();
  return true;
}

bool CStreamBuffer::StopBuffering() {
  if (m_pStatusThread) {
    {
      std::lock_guard<std::mutex> g(m_sleepLock);
      m_statusRun.store(false);
    }
    m_sleepCv.notify_all();
    m_pStatusThread->Join();
    delete m_pStatusThread;
    m_pStatusThread = nullptr;
  }
  if (m_pStreamThread) {
    m_streamRun.store(false);
    spchannel_quit(&m_spglb);
    m_pStreamThread->Join();
    delete m_pStreamThread;
    m_pStreamThread = nullptr;
  }
  m_statusRun.store(false);
  m_streamRun.store(false);
  say("%s - Threads exited. Buffering stopped.", "StopBuffering");
  return true;
}

bool CStreamBuffer::Uninitialize() {
  if (m_uninitialized) return true;
  m_uninitialized = true;
  stop_time_sync();
  StopBuffering();
  closeSockets();
  say("%s - QemCore unitialized.", "Uninitialize");
  return true;
}

void CStreamBuffer::StreamingProc() {
  say("StreamingProc\n");
  spchannel_schedule_address(&m_spglb, &m_addr, 0, nullptr);
  m_streamRun.store(false);
}

void CStreamBuffer::sleepPoll() {
  std::unique_lock<std::mutex> g(m_sleepLock);
  m_sleepCv.wait_for(g, std::chrono::milliseconds(kPollMs), [this] { return !m_statusRun.load(); });
}

void CStreamBuffer::UpdateStatusProc() {
  say("Streaming status thread has been started.");
  {
    std::unique_lock<std::mutex> g(m_sleepLock);
    m_sleepCv.wait(g, [this] { return m_connectingPosted || !m_statusRun.load(); });
  }
  while (m_statusRun.load()) {
    spchannel_stat(&m_spglb, &m_stat);
    if (m_stat.quit) {
      // The channel has ended. An event that SDL's full queue refused is
      // posted again at the next poll.
      m_errorCode = spchannel_sperrno(&m_spglb);
      // The panel reads "Connect Error" whatever the cause; the output says why.
      if (!m_reasonShown) {
        m_reasonShown = true;
        say("Channel ended: %s (sperrno %d)\n", spchannel_reason(&m_spglb), m_errorCode);
      }
      if (PostStatusMessage(STATUS_CONNECT_ERROR, sizeof m_errorCode, &m_errorCode)) {
        m_statusRun.store(false);
        break;
      }
    } else {
      if (m_stat.bufferFillFactor <= 49)
        say("%s - Buffer is lower than 50, need to m_bRestart player.", "UpdateStatusProc");
      say("%s - UI updating status message...", "UpdateStatusProc");
      UpdateStatus();
    }
    sleepPoll();
  }
}

void CStreamBuffer::UpdateStatus() {
  int advice = spchannel_stat_restartPlayer(&m_spglb);
  if (advice && m_playerStarted) {
    // The core ends the player's connection when the stream starts again
    // under it (a new program, times that restart) and advises a restart
    // once; a player that ended for another reason gets no advice. The
    // player is opened again, at most once in kRestartTicks ms (counted
    // from its start as well, so a player still opening is not replaced):
    // advice that comes too soon is kept until then, not lost.
    m_restartDue = true;
    unsigned diff = restart_clock_ms() - m_lastRestart;
    if (diff <= kRestartTicks)
      say("%s - Status updated(D), too quick to restart player, start internal: %d", "UpdateStatus", (int)diff);
  }
  if (m_restartDue && m_playerStarted) {
    unsigned now = restart_clock_ms();
    if (now - m_lastRestart > kRestartTicks && PostStatusMessage(STATUS_START_PLAYER, 0, nullptr)) {
      say("%s - Status updated(D), need to restart player.", "UpdateStatus");
      m_lastRestart = now;
      m_restartDue = false;
    }
  }
  if (!m_bufferingReported) {
    if (m_stat.bufferFillFactor != 0) {
      PostStatusMessage(STATUS_BUFFERING, sizeof m_stat, &m_stat);
      m_bufferingReported = true;
    }
    return;
  }
  if (m_playerStarted) return;
  if (m_startPending) {
    if (PostStatusMessage(STATUS_START_PLAYER, 0, nullptr)) {
      say("Local URL=%s\n", m_localPlayUrl.c_str());
      m_playerStarted = true;
      m_lastRestart = restart_clock_ms();
      m_startPending = false;
    }
    return;
  }
  if (m_stat.bufferFillFactor <= 100) PostStatusMessage(STATUS_BUFFERING, sizeof m_stat, &m_stat);
  if (m_stat.bufferFillFactor == 100) {
    say("%s - Buffer rate ==100 100%%, starting player...", "UpdateStatus");
    PostStatusMessage(STATUS_BUFFER_FULL, 0, nullptr);
    const char* path = GenLocalPlayUrl(&m_spglb.spdatas[0]);
    char buf[64];
    snprintf(buf, sizeof buf, "%d%s", m_playerPort, path ? path : "");
    m_localPlayUrl = buf;
    if (PostStatusMessage(STATUS_START_PLAYER, 0, nullptr)) {
      say("Local URL=%s\n", m_localPlayUrl.c_str());
      m_playerStarted = true;
      m_lastRestart = restart_clock_ms();
    } else {
      m_startPending = true;
    }
  }
}

bool CStreamBuffer::PostStatusMessage(int status, int size, void* data) {
  switch (status) {
    case STATUS_CONNECTING:
      return pushUserEvent(EVENT_CONNECTING, 0);
    case STATUS_BUFFERING:
      return pushUserEvent(EVENT_BUFFERING, data ? (int)static_cast<speer_stat*>(data)->bufferFillFactor : 0);
    case STATUS_START_PLAYER:
      return pushUserEvent(EVENT_START_PLAYER, 0);
    case STATUS_CONNECT_ERROR:
      return pushUserEvent(EVENT_CONNECT_ERROR, data ? *static_cast<int*>(data) : 0);
    default:  // STATUS_PEERS_READY, STATUS_BUFFER_FULL, STATUS_INIT_FAILED: no event
      return true;
  }
}

bool CStreamBuffer::IsBuffered() {
  spchannel_stat(&m_spglb, &m_stat);
  return m_stat.bufferFillFactor != 0;
}

// ---- entry functions -----------------------------------------------------------

int InitStream() {
  if (gStrmBuf) return gStrmBuf->initialized() ? 1 : 0;
  gStrmBuf = new CStreamBuffer();
  gStrmBuf->SetUserID(0);
  gStrmBuf->setLogin("Default", qem_login_password());
  return gStrmBuf->Initialize() ? 1 : 0;
}

int StartStreaming(const stream_address* addr) {
  if (!addr || !gStrmBuf) return 0;
  if (gStrmBuf->running()) return 1;  // the running channel keeps its address
  gStrmBuf->setStreamAddress(addr);   // without memory the copy runs nothing
  return gStrmBuf->StartBuffering() ? 1 : 0;
}

int StartStreaming(const char* url) {
  if (!url || !gStrmBuf) return 0;
  if (gStrmBuf->running()) return 1;  // the running channel keeps its address
  stream_address addr;
  stream_address_parse(url, &addr);
  int r = StartStreaming(&addr);
  stream_address_release(&addr);
  return r;
}

int StopStreaming() { return gStrmBuf ? (gStrmBuf->StopBuffering() ? 1 : 0) : 0; }

int getPlayerPort() { return gStrmBuf ? gStrmBuf->playerPort() : 0; }

int UninitStream() {
  if (!gStrmBuf) return 0;
  int r = gStrmBuf->Uninitialize() ? 1 : 0;
  delete gStrmBuf;
  gStrmBuf = nullptr;
  return r;
}

bool isPlaying() { return gStrmBuf && gStrmBuf->statusRunning(); }
