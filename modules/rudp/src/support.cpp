// Support layer: memory, packets, lists, clocks and the platform's sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>

#include "rudp/rudp.h"

// RudpBuffer arrays are handed to sendmsg, recvmsg, sendmmsg and recvmmsg by a plain pointer cast
// to struct iovec. Its size, both field offsets and the length width must therefore match exactly,
// and these checks stop the build otherwise.
static_assert(sizeof(RudpBuffer) == sizeof(struct iovec), "RudpBuffer must match struct iovec");
static_assert(offsetof(RudpBuffer, data) == offsetof(struct iovec, iov_base), "RudpBuffer data offset");
static_assert(offsetof(RudpBuffer, dataLength) == offsetof(struct iovec, iov_len), "RudpBuffer length offset");
static_assert(sizeof(((RudpBuffer*)nullptr)->dataLength) == sizeof(((struct iovec*)nullptr)->iov_len),
              "RudpBuffer length size");

// Offset in milliseconds that rudp_time_get subtracts from the steady clock; at zero the time
// reads the raw steady clock until rudp_time_set changes it.
uint32_t timeBase = 0;

// --- memory -----------------------------------------------------------------

void* rudp_malloc(size_t size) {
  // A zero-byte request becomes one byte, so the call still yields a pointer that can be freed.
  // Running out of memory aborts, so callers need not check for null.
  void* memory = malloc(size ? size : 1);
  if (memory == nullptr) abort();
  return memory;
}

void* rudp_calloc(size_t count, size_t size) {
  // Zero count or size is raised to one for the same reason; calloc returns zeroed memory.
  void* memory = calloc(count ? count : 1, size ? size : 1);
  if (memory == nullptr) abort();
  return memory;
}

void* rudp_realloc(void* memory, size_t size) {
  void* result = realloc(memory, size);
  // Only a failed growth aborts. realloc with size zero may free the block and return null, and
  // that null is passed back.
  if (result == nullptr && size != 0) abort();
  return result;
}

void rudp_free(void* memory) { free(memory); }

// --- packets ----------------------------------------------------------------

RudpPacket* rudp_packet_create(const void* data, size_t dataLength, uint32_t flags) {
  RudpPacket* packet = (RudpPacket*)rudp_malloc(sizeof(RudpPacket));
  // dataLength zero still gets a one-byte block from rudp_malloc. When data is null the bytes are
  // left unset and the caller must fill them, as rudp_packet_create_vector does.
  packet->data = (uint8_t*)rudp_malloc(dataLength);
  if (data != nullptr && dataLength > 0) memcpy(packet->data, data, dataLength);
  packet->referenceCount = 0;
  packet->flags = flags;
  packet->dataLength = (uint32_t)dataLength;
  return packet;
}

RudpPacket* rudp_packet_create_vector(const RudpBuffer* buffers, size_t bufferCount, uint32_t flags) {
  size_t total = 0;
  // The packet length is the sum of all buffer lengths. For buffers of 3, 0 and 5 bytes the packet
  // holds 8, and the third buffer lands at offset 3.
  for (size_t i = 0; i < bufferCount; ++i) total += buffers[i].dataLength;
  RudpPacket* packet = rudp_packet_create(nullptr, total, flags);
  size_t position = 0;
  for (size_t i = 0; i < bufferCount; ++i) {
    // A buffer without data stands for zeros in its place, so the packet never
    // carries unset heap bytes and the buffers after it keep their offsets.
    if (buffers[i].dataLength == 0) continue;
    if (buffers[i].data == nullptr)
      memset(packet->data + position, 0, buffers[i].dataLength);
    else
      memcpy(packet->data + position, buffers[i].data, buffers[i].dataLength);
    position += buffers[i].dataLength;
  }
  return packet;
}

void rudp_packet_destroy(RudpPacket* packet) {
  if (packet == nullptr) return;
  rudp_free(packet->data);
  rudp_free(packet);
}

// Frees only the record; the data block stays allocated for whoever still holds packet->data.
void rudp_packet_detach(RudpPacket* packet) { rudp_free(packet); }

int rudp_packet_resize(RudpPacket* packet, size_t dataLength) {
  // Only growth reallocates; shrinking lowers dataLength and keeps the larger block. The call
  // returns 0 in every case, since a failed realloc aborts.
  if (dataLength > packet->dataLength) packet->data = (uint8_t*)rudp_realloc(packet->data, dataLength);
  packet->dataLength = (uint32_t)dataLength;
  return 0;
}

// --- lists ------------------------------------------------------------------

void rudp_list_clear(RudpList* list) {
  // The list is circular around a sentinel node. Empty means the sentinel points to itself both
  // ways, so insert and remove need no null checks.
  list->sentinel.next = &list->sentinel;
  list->sentinel.previous = &list->sentinel;
}

RudpListIterator rudp_list_insert(RudpListIterator position, void* data) {
  // data must start with a list node, which is linked in directly in front of position; inserting
  // before the sentinel appends to the end.
  RudpListIterator result = (RudpListIterator)data;
  result->previous = position->previous;
  result->next = position;
  result->previous->next = result;
  position->previous = result;
  return result;
}

void* rudp_list_remove(RudpListIterator position) {
  // Unlinks the node from its neighbours but leaves its own next and previous as they were; the
  // node's memory stays with the caller.
  position->previous->next = position->next;
  position->next->previous = position->previous;
  return position;
}

size_t rudp_list_size(RudpList* list) {
  size_t size = 0;
  // Counts by walking every node, so the cost grows with the list length.
  for (RudpListIterator it = rudp_list_begin(list); it != rudp_list_end(list); it = rudp_list_next(it)) ++size;
  return size;
}

// --- clocks -----------------------------------------------------------------

static uint32_t monotonic_ms() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  // Milliseconds are truncated to 32 bits and wrap; the unsigned subtraction in rudp_time_get and
  // rudp_time_set stays correct across the wrap.
  return (uint32_t)(uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

uint32_t rudp_time_get_unixtime(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Wall-clock milliseconds since the Unix epoch, kept modulo 2^32 by the cast.
  return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

uint32_t rudp_time_get(void) { return monotonic_ms() - timeBase; }

// Makes rudp_time_get read newTimeBase now and count up from it. With the steady clock at 5000 and
// newTimeBase 100, timeBase becomes 4900, and at steady 5250 the time reads 350.
void rudp_time_set(uint32_t newTimeBase) { timeBase = monotonic_ms() - newTimeBase; }

// --- sockets ----------------------------------------------------------------

int rudp_initialize(void) { return 0; }

void rudp_deinitialize(void) {}

static void to_sockaddr(const RudpAddress* address, struct sockaddr_in* sin) {
  // A null address gives the wildcard host and port 0, which lets bind choose any port. host is
  // copied as is, so it is held in network byte order; port is held in host order and converted.
  memset(sin, 0, sizeof *sin);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = address ? address->host : INADDR_ANY;
  sin->sin_port = htons(address ? address->port : 0);
}

RudpSocket rudp_socket_create(RudpSocketType type, const RudpAddress* address) {
  int fd = socket(AF_INET, type == RUDP_SOCKET_TYPE_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return RUDP_SOCKET_NULL;
  if (type == RUDP_SOCKET_TYPE_DATAGRAM) {
    // Datagram sockets do not block, so sends and receives report would-block instead of stalling
    // the caller.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int size = 262144;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A whole window may leave in one call; a larger send buffer keeps
    // bursts from being refused as would-block.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // Without an address the socket stays unbound and the system picks a local port at the first
  // send. Stream sockets with an address also start listening with a backlog of 128, and a failure
  // of bind or listen closes the descriptor.
  if (address != nullptr) {
    struct sockaddr_in sin;
    to_sockaddr(address, &sin);
    if (bind(fd, (struct sockaddr*)&sin, sizeof sin) < 0 ||
        (type == RUDP_SOCKET_TYPE_STREAM && listen(fd, 128) < 0)) {
      close(fd);
      return RUDP_SOCKET_NULL;
    }
  }
  return fd;
}

int rudp_socket_send(RudpSocket socket, const RudpAddress* address, const RudpBuffer* buffers, size_t bufferCount) {
  struct sockaddr_in sin;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  // Without an address the message goes to the socket's connected peer.
  if (address != nullptr) {
    to_sockaddr(address, &sin);
    msg.msg_name = &sin;
    msg.msg_namelen = sizeof sin;
  }
  msg.msg_iov = (struct iovec*)buffers;
  msg.msg_iovlen = bufferCount;
  // MSG_NOSIGNAL keeps a closed stream peer from raising SIGPIPE; the call fails with an error
  // instead.
  ssize_t sent = sendmsg(socket, &msg, MSG_NOSIGNAL);
  if (sent < 0) {
    // Would-block is reported as 0 bytes sent, not as an error, so the caller can try again later.
    if (errno == EWOULDBLOCK || errno == EAGAIN) return 0;
    return -1;
  }
  return (int)sent;
}

// Reads one datagram; RUDP_IO_TRUNCATED when it did not fit, RUDP_IO_EMPTY
// when it held no bytes.
static int socket_receive(RudpSocket socket, RudpAddress* address, RudpBuffer* buffers, size_t bufferCount) {
  struct sockaddr_in sin;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = &sin;
  msg.msg_namelen = sizeof sin;
  msg.msg_iov = (struct iovec*)buffers;
  msg.msg_iovlen = bufferCount;
  ssize_t received = recvmsg(socket, &msg, MSG_NOSIGNAL);
  if (received < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return 0;
    return -1;
  }
  // Truncation is checked before the length, so a cut datagram is reported as truncated even
  // though bytes arrived. In that case, and for an empty datagram, address is not written.
  if (msg.msg_flags & MSG_TRUNC) return RUDP_IO_TRUNCATED;
  if (received == 0) return RUDP_IO_EMPTY;
  if (address != nullptr) {
    address->host = sin.sin_addr.s_addr;
    address->port = ntohs(sin.sin_port);
  }
  return (int)received;
}

int rudp_socket_receive(RudpSocket socket, RudpAddress* address, RudpBuffer* buffers, size_t bufferCount) {
  int result = socket_receive(socket, address, buffers, bufferCount);
  // The public call folds an empty datagram into 0, the same as nothing waiting, and a truncated
  // one into -1. The I/O table below uses socket_receive instead and keeps the distinct codes.
  if (result == RUDP_IO_EMPTY) return 0;
  return result == RUDP_IO_TRUNCATED ? -1 : result;
}

int rudp_socket_wait(RudpSocket socket, uint32_t* condition, uint32_t timeout) {
  struct pollfd pfd;
  pfd.fd = socket;
  pfd.events = 0;
  pfd.revents = 0;
  if (*condition & RUDP_SOCKET_WAIT_SEND) pfd.events |= POLLOUT;
  if (*condition & RUDP_SOCKET_WAIT_RECEIVE) pfd.events |= POLLIN;
  // poll takes a signed int where a negative value means wait forever. Timeouts above 0x7FFFFFFF
  // are therefore clamped, since 0xFFFFFFFF would otherwise become -1.
  int result = poll(&pfd, 1, (int)(timeout > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeout));
  if (result < 0) {
    // An interrupted wait counts as a timeout with nothing ready.
    if (errno == EINTR) {
      *condition = RUDP_SOCKET_WAIT_NONE;
      return 0;
    }
    return -1;
  }
  *condition = RUDP_SOCKET_WAIT_NONE;
  if (result == 0) return 0;
  if (pfd.revents & POLLOUT) *condition |= RUDP_SOCKET_WAIT_SEND;
  // An error on the socket is reported as ready to receive, so the caller's next receive picks the
  // error up.
  if (pfd.revents & (POLLIN | POLLERR)) *condition |= RUDP_SOCKET_WAIT_RECEIVE;
  return 0;
}

void rudp_socket_destroy(RudpSocket socket) {
  if (socket != RUDP_SOCKET_NULL) close(socket);
}

int rudp_socket_connect(RudpSocket socket, const RudpAddress* address) {
  struct sockaddr_in sin;
  to_sockaddr(address, &sin);
  return connect(socket, (struct sockaddr*)&sin, sizeof sin);
}

RudpSocket rudp_socket_accept(RudpSocket socket, RudpAddress* address) {
  struct sockaddr_in sin;
  socklen_t length = sizeof sin;
  // The peer address is asked for only when the caller wants it.
  int fd = accept(socket, address ? (struct sockaddr*)&sin : nullptr, address ? &length : nullptr);
  if (fd < 0) return RUDP_SOCKET_NULL;
  if (address != nullptr) {
    address->host = sin.sin_addr.s_addr;
    address->port = ntohs(sin.sin_port);
  }
  return fd;
}

// The socket is not consulted; the limit passed in is returned unchanged.
int rudp_socket_mtu(RudpSocket socket, int maxMTU) { return maxMTU; }

int rudp_address_set_host(RudpAddress* address, const char* name) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Only IPv4 names are resolved. The first AF_INET answer is taken, and port is left untouched.
  hints.ai_family = AF_INET;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return -1;
  int status = -1;
  for (struct addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addr != nullptr) {
      address->host = ((struct sockaddr_in*)it->ai_addr)->sin_addr.s_addr;
      status = 0;
      break;
    }
  }
  freeaddrinfo(result);
  return status;
}

int rudp_address_get_host(const RudpAddress* address, char* name, size_t nameLength) {
  struct sockaddr_in sin;
  to_sockaddr(address, &sin);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes a host without a name fail with -1 instead of yielding its numeric form.
  if (getnameinfo((struct sockaddr*)&sin, sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return -1;
  if (nameLength == 0) return 0;
  // The name is cut to nameLength - 1 characters and always terminated. A zero-length buffer gets
  // nothing written but still returns 0.
  strncpy(name, host, nameLength - 1);
  name[nameLength - 1] = '\0';
  return 0;
}

// --- default I/O table --------------------------------------------------------

static RudpSocket io_socket_create(void*, const RudpAddress* address) {
  // The context argument is unused by these defaults; each entry forwards to the matching call
  // above.
  return rudp_socket_create(RUDP_SOCKET_TYPE_DATAGRAM, address);
}
static int io_socket_send(void*, RudpSocket s, const RudpAddress* a, const RudpBuffer* b, size_t n) {
  return rudp_socket_send(s, a, b, n);
}
static int io_socket_receive(void*, RudpSocket s, RudpAddress* a, RudpBuffer* b, size_t n) {
  // Uses socket_receive, not rudp_socket_receive, so RUDP_IO_TRUNCATED and RUDP_IO_EMPTY reach the
  // caller.
  return socket_receive(s, a, b, n);
}
static int io_socket_wait(void*, RudpSocket s, uint32_t* condition, uint32_t timeout) {
  return rudp_socket_wait(s, condition, timeout);
}
static void io_socket_destroy(void*, RudpSocket s) { rudp_socket_destroy(s); }
static int io_socket_name(void*, RudpSocket s, RudpAddress* address) {
  struct sockaddr_in sin;
  socklen_t length = sizeof sin;
  // Reads back the local address, which gives the port the system chose for a socket bound to port
  // 0.
  if (getsockname(s, (struct sockaddr*)&sin, &length) < 0) return -1;
  address->host = sin.sin_addr.s_addr;
  address->port = ntohs(sin.sin_port);
  return 0;
}

// Several datagrams in one system call.  A datagram the kernel refuses is
// lost and the ones after it still go; once the socket would block, the
// rest would too and are lost with it.
static const size_t kBatchMaximum = 64;

static int io_socket_send_batch(void*, RudpSocket s, const RudpDatagram* datagrams, size_t count) {
  // Both arrays live on the stack and hold one chunk; the sockaddr structures must stay alive
  // through the sendmmsg call that points at them.
  struct sockaddr_in names[kBatchMaximum];
  struct mmsghdr messages[kBatchMaximum];
  size_t done = 0;
  while (done < count) {
    // Sends in chunks of at most kBatchMaximum, so 150 datagrams go as 64, 64 and 22. A partial
    // count from sendmmsg moves done only past what actually went.
    size_t n = count - done < kBatchMaximum ? count - done : kBatchMaximum;
    memset(messages, 0, n * sizeof messages[0]);
    for (size_t i = 0; i < n; ++i) {
      const RudpDatagram* d = &datagrams[done + i];
      to_sockaddr(&d->address, &names[i]);
      messages[i].msg_hdr.msg_name = &names[i];
      messages[i].msg_hdr.msg_namelen = sizeof names[i];
      messages[i].msg_hdr.msg_iov = (struct iovec*)d->buffers;
      messages[i].msg_hdr.msg_iovlen = d->bufferCount;
    }
    int sent = sendmmsg(s, messages, (unsigned)n, MSG_NOSIGNAL);
    if (sent < 0) {
      // An interrupt retries the same chunk from done.
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK || errno == EAGAIN) return (int)done;
      // A bad descriptor fails the whole batch with -1, whatever was already sent.
      if (errno == EBADF || errno == ENOTSOCK) return -1;
      ++done;  // this one is refused (its address); the next ones may go
      continue;
    }
    done += (size_t)sent;
  }
  // Returns how many datagrams were accounted for, whether sent or skipped.
  return (int)done;
}

static int io_socket_receive_batch(void*, RudpSocket s, RudpDatagram* datagrams, size_t count) {
  struct sockaddr_in names[kBatchMaximum];
  struct mmsghdr messages[kBatchMaximum];
  // At most kBatchMaximum datagrams are read per call; the caller's entries past that stay
  // untouched.
  if (count > kBatchMaximum) count = kBatchMaximum;
  memset(messages, 0, count * sizeof messages[0]);
  for (size_t i = 0; i < count; ++i) {
    messages[i].msg_hdr.msg_name = &names[i];
    messages[i].msg_hdr.msg_namelen = sizeof names[i];
    messages[i].msg_hdr.msg_iov = (struct iovec*)datagrams[i].buffers;
    messages[i].msg_hdr.msg_iovlen = datagrams[i].bufferCount;
  }
  int received;
  // MSG_DONTWAIT keeps the call from blocking even on a blocking socket; interrupts are retried.
  do received = recvmmsg(s, messages, (unsigned)count, MSG_DONTWAIT, nullptr);
  while (received < 0 && errno == EINTR);
  // Nothing waiting yields 0 datagrams, like the single receive.
  if (received < 0) return errno == EWOULDBLOCK || errno == EAGAIN ? 0 : -1;
  for (int i = 0; i < received; ++i) {
    RudpDatagram* d = &datagrams[i];
    d->address.host = names[i].sin_addr.s_addr;
    d->address.port = ntohs(names[i].sin_port);
    // Each filled entry gets its source address and a result code; entries from received onward
    // are left as they were.
    if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
      d->result = RUDP_IO_TRUNCATED;
    else if (messages[i].msg_len == 0)
      d->result = RUDP_IO_EMPTY;
    else
      d->result = (int)messages[i].msg_len;
  }
  return received;
}

static uint32_t io_time_get(void*) { return rudp_time_get(); }
static uint32_t io_time_get_unixtime(void*) { return rudp_time_get_unixtime(); }

// Positional initializer whose order must follow the field order of RudpIo. It starts with a null
// context that is handed to every function as its first argument.
static const RudpIo defaultIo = {
    nullptr,           io_socket_create, io_socket_send, io_socket_receive,    io_socket_wait,
    io_socket_destroy, io_socket_name,   io_time_get,    io_time_get_unixtime, io_socket_send_batch,
    io_socket_receive_batch,
};

// Returns a pointer to the one static table, shared by all callers and valid for the whole
// program.
const RudpIo* rudp_io_default(void) { return &defaultIo; }
