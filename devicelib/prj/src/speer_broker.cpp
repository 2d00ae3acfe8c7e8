// The broker links of a channel: join, report and quit, each one request on
// a short-lived connection held in the loop's broker slot, and the
// originator's join link. Answers are decoded through speer_msg_parse; a
// field is read only from a message long enough to hold it.
#include "speer_broker.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "psocket.h"
#include "speer_cand.h"
#include "speer_peer.h"
#include "splog.h"
#include "sptime.h"

// A read result that ends the link: no memory, closed, receive failed.
static bool read_is_fatal(int r) {
  return r == SPEER_EREADMEM || r == SPEER_ECLOSED || r == SPEER_ERECV;
}

// Runs the link's send pump after its step: a request that speer_send had
// to queue goes out as soon as the socket takes it.
static int pump_after(speer_tag* sio, speer_data* spdata, int r) {
  if (r < 0) return r;
  int p = speer_check_sndque(sio, spdata);
  return p < 0 ? p : r;
}

// The reason of a MSG_DENY that answers a report from a sender the broker
// does not know (it was restarted, or forgot the sender): join again.
static const uint32_t kDenyNotJoined = 0x00010103u;

// The held message's length (host order), 0 without one.
static int held_len(speer_tag* sio) { return sio->pmsg ? msg_len_host(sio->pmsg) : 0; }

int FM_broker_connect_0(speer_tag* sio, speer_data* spdata) {
  int st = sio->psock->connect_state();
  if (st < 0) return SPEER_ESOCK;
  if (st == 0) return 0;
  spdata->brokerHeard = 1;  // something answers at the broker's address
  sio->stat_connect = 1;
  sio->FM = SPEER_FM_REQUESTED;
  if (!spdata->startStream) {
    int r = 0;
    if (spdata->peerType == SPEER_TYPE_CLIENT) {
      r = speer_msg_get_stream_peerslist_broker(sio, spdata, MSG_START_STREAM);
      // A join the socket refused never went out: the next link sends it.
      if (r >= 0) spdata->startStream = 1;
    } else if (spdata->peerType == SPEER_TYPE_ORIGINATOR) {
      r = speer_msg_set_stream_originator(sio, spdata, MSG_SET_STREAM_ORIGINATOR);
    }
    if (r < 0) return r;
  } else {
    sp_log("FM_broker_connect_0:GET PEERSLIST\n");
    int r = speer_msg_get_stream_peerslist_broker(sio, spdata, MSG_GET_STREAM_PEERSLIST);
    if (r < 0) return r;
  }
  return 0;
}

// The join link's answer (SPEER_FM_REQUESTED).
static int broker_connect_answer(speer_tag* sio, speer_data* spdata) {
  int type = speer_read_broker(sio, NULL);
  if (type < 0) return read_is_fatal(type) ? type : 0;
  sp_log("hook_broker_connect:msgType=%d\n", type);
  int len = held_len(sio);
  speer_msg m;
  switch (type) {
    case MSG_PUT_STREAM_PEERSLIST: {
      // A list shorter than its head carries no records.
      int n = 0;
      if (speer_msg_parse(sio->pmsg, (size_t)len, 1, &m) == 0) n = m.u.putPeers.count;
      sp_log("hook_broker_connect:npeers=%d\n", n);
      if (n > 0)
        save_resource_peers_msg(NULL, spdata, &m.u.putPeers);
      else
        save_resource_peers(NULL, spdata, NULL, 0);
      return SPEER_ECLOSED;
    }
    case MSG_QUIT:
      return SPEER_EQUIT;
    case MSG_DENY: {
      // Without its reason a deny is a refusal.
      if (speer_msg_parse(sio->pmsg, (size_t)len, 1, &m) < 0) return SPEER_EREFUSED;
      uint32_t reason = m.u.deny.reason;
      if (!spdata_set_sperrno(spdata, (int32_t)reason)) return SPEER_EREFUSED;
      const uint8_t* ip = (const uint8_t*)&spdata->brokerAddr.ipExternal;
      sp_log("-->deny from ps 0x%08x (broker %u.%u.%u.%u:%u %s)\n", reason, ip[0], ip[1], ip[2], ip[3], (unsigned)ntohs(spdata->brokerAddr.portExternal),
             reason == MSG_DENY_PROCEED ? "has nothing yet: the join goes on" : "refused the join");
      if (reason == MSG_DENY_PROCEED) {
        spdata->sperrno = 0;
        return 0;
      }
      return SPEER_EREFUSED;
    }
    default:
      return SPEER_EUNEXPECTED;
  }
}

int hook_broker_connect(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  speer_data* spdata = (speer_data*)data;
  int r = 0;
  if (sio->FM == SPEER_FM_START)
    r = FM_broker_connect_0(sio, spdata);
  else if (sio->FM == SPEER_FM_REQUESTED)
    r = broker_connect_answer(sio, spdata);
  return pump_after(sio, spdata, r);
}

// An empty poll of a link waiting for its answer: counted, and the link
// gives up once the answer time has passed since the request.
static int count_poll(speer_tag* sio) {
  sio->stat_connect++;
  return getNowTime() - sio->tmAsked > SPEER_BROKER_ANSWER_MS ? SPEER_ECLOSED : 0;
}

int hook_broker_put_peer_info(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  speer_data* spdata = (speer_data*)data;
  int r = 0;
  if (sio->FM == SPEER_FM_START) {
    int st = sio->psock->connect_state();
    if (st < 0) return SPEER_ESOCK;
    if (st == 0) return 0;
    spdata->brokerHeard = 1;
    sio->stat_connect = 1;
    sio->tmAsked = getNowTime();
    speer_msg_put_peer_info_broker(sio, spdata);  // its result is not used
    sio->FM = SPEER_FM_REPORTED;
  } else if (sio->FM == SPEER_FM_REPORTED) {
    int type = speer_read_broker(sio, NULL);
    if (type < 0) {
      r = read_is_fatal(type) ? type : count_poll(sio);
    } else {
      // A report the broker refused because it does not know the channel:
      // the channel joins again. Any other answer only ends the link.
      speer_msg m;
      if (type == MSG_DENY && speer_msg_parse(sio->pmsg, (size_t)held_len(sio), 1, &m) == 0 &&
          m.u.deny.reason == kDenyNotJoined)
        spdata->startStream = 0;
      r = type == MSG_QUIT ? SPEER_EQUIT : SPEER_ECLOSED;
    }
  }
  return pump_after(sio, spdata, r);
}

int speer_broker_wants_join(const speer_tag* sio, const speer_data* spdata) {
  return sio && sio->hook == hook_broker_put_peer_info && !spdata->startStream;
}

int hook_broker_send_quit(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  speer_data* spdata = (speer_data*)data;
  int r = 0;
  if (sio->FM == SPEER_FM_START) {
    int st = sio->psock->connect_state();
    if (st < 0) return SPEER_ESOCK;
    if (st == 0) return 0;
    sio->stat_connect = 1;
    sio->tmAsked = getNowTime();
    r = speer_msg_quit_broker(sio, spdata, spdata->spglb->peerID, sio->remotePeer.peerID);
    if (r < 0) return r;
    sio->FM = SPEER_FM_REPORTED;
  } else if (sio->FM == SPEER_FM_REPORTED) {
    int type = speer_read_broker(sio, NULL);
    if (type < 0)
      r = read_is_fatal(type) ? type : count_poll(sio);
    else
      r = SPEER_ECLOSED;  // an answer, whatever it is, ends the link
  }
  return pump_after(sio, spdata, r);
}

int hook_sobroker_connect(speer_tag* sio, void* data, fd_set* prfds) {
  (void)prfds;
  speer_data* spdata = (speer_data*)data;
  int r = 0;
  if (sio->FM == SPEER_FM_START) {
    r = FM_broker_connect_0(sio, spdata);
  } else if (sio->FM == SPEER_FM_REQUESTED) {
    int type = speer_read_broker(sio, NULL);
    if (type < 0) {
      sp_log("hook_sobroker_connect:%d\n\n\n\n\n", type);
      return read_is_fatal(type) ? type : 0;
    }
    sp_log("hook_sobroker_connect:msgType=%d\n", type);
    if (type == MSG_ACCEPT)
      r = SPEER_ECLOSED;
    else if (type == MSG_DENY)
      r = SPEER_EREFUSED;
    else
      r = SPEER_EUNEXPECTED;
  }
  return pump_after(sio, spdata, r);
}
