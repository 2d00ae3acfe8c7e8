// Channel control functions on their own: the status snapshot and the fill
// factor, the restart advice, the user id and login, the peer id of clients
// started at once, the preparation of the slots, and stream addresses that
// run nothing.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"
#include "spchannel.h"
#include "speer-io.h"
#include "sptime.h"

namespace {

// Owns one zeroed global record with every channel slot initialised against it, and uninitialises
// every slot on destruction, so each test starts from a fresh record; sp(i) gives slot i, slot 0
// by default.
struct Glb {
  std::unique_ptr<speer_global_data> g{new speer_global_data()};
  Glb() {
    initTime();
    // The record is cleared byte by byte before the slots are initialised, so each field the tests
    // read starts at zero.
    memset((void*)g.get(), 0, sizeof *g);
    for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) spdata_init_sc(&g->spdatas[i], g.get());
  }
  ~Glb() {
    for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) spdata_uninit_sc(&g->spdatas[i]);
  }
  speer_data* sp(int i = 0) { return &g->spdatas[i]; }
};

TEST(ControlStat, QuitAndNoWindow) {
  Glb glb;
  speer_stat st;
  // Filling the stat with 0x55 first lets the whole-struct comparison below show that every byte
  // is written, padding included.
  memset(&st, 0x55, sizeof st);
  EXPECT_EQ(0, spchannel_stat(glb.g.get(), &st));
  speer_stat zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, memcmp(&zero, &st, sizeof st));

  // Quit wins over everything else in the slot.
  glb.sp()->blockInfo.nblock = 300;
  // These slot values would show in the stat if quit did not take precedence; after quit they read
  // as zero.
  glb.sp()->blockInfo.nblockAvailable = 300;
  glb.sp()->statistic.upSum = 7;
  spchannel_quit(glb.g.get());
  EXPECT_EQ(-1, spchannel_stat(glb.g.get(), &st));
  EXPECT_EQ(1, st.quit);
  EXPECT_EQ(0u, st.bufferFillFactor);
  EXPECT_EQ(0u, st.uploadSum);
  EXPECT_EQ(1, glb.g->quit.load());
}

// Each row gives the window size, the blocks held and the fill factor expected: the factor reaches
// 100 before every block is held (267 of 300, 828 of 928), 0 held gives 0, and a one-block window
// gives only 0 or 100.
TEST(ControlStat, FillFactorTable) {
  struct Case {
    int32_t nblock, avail;
    uint32_t fill;
  } cases[] = {
      {300, 0, 0}, {300, 266, 99}, {300, 267, 100}, {300, 300, 100}, {100, 89, 100}, {100, 88, 98},
      {2, 1, 100}, {1, 0, 0},      {1, 1, 100},     {928, 828, 100}, {928, 827, 99},
  };
  for (const Case& c : cases) {
    Glb glb;
    speer_data* sp = glb.sp();
    sp->blockInfo.nblock = c.nblock;
    sp->blockInfo.nblockAvailable = c.avail;
    sp->statistic.uploadRate = 11;
    sp->statistic.downloadRate = 22;
    // An upload sum of 2^40 shows the stat keeps the sum in 64 bits.
    sp->statistic.upSum = 1ull << 40;
    sp->statistic.dnSum = 44;
    sp->streamCurrent.streamInfo.type = 2;
    sp->restartPlayer = 1;
    speer_stat st;
    ASSERT_EQ(0, spdata_stat(sp, &st));
    EXPECT_EQ(c.fill, st.bufferFillFactor) << c.nblock << " " << c.avail;
    EXPECT_EQ(11u, st.uploadRate);
    EXPECT_EQ(22u, st.downloadRate);
    EXPECT_EQ(1ull << 40, st.uploadSum);
    EXPECT_EQ(44u, st.downloadSum);
    EXPECT_EQ(2, st.streamType);
    EXPECT_EQ(1, st.restartPlayer);  // copied, not cleared
    EXPECT_EQ(1, sp->restartPlayer.load());
    EXPECT_EQ(0, st.quit);
    EXPECT_EQ(2, spdata_stream_type(sp));
  }
}

TEST(ControlStat, RestartAdviceIsTaken) {
  Glb glb;
  speer_data* sp = glb.sp();
  // Without a player there is no advice unless the stream restarted under
  // one (a player that ended by itself is not opened again in a loop).
  sp->restartPlayer = 0;
  // With no player queued, reading the advice clears it: 1 is returned once, then 0 on every later
  // read.
  EXPECT_EQ(0, spchannel_stat_restartPlayer(glb.g.get()));
  EXPECT_EQ(0, spchannel_stat_restartPlayer(glb.g.get()));
  sp->restartPlayer = 1;
  EXPECT_EQ(1, spchannel_stat_restartPlayer(glb.g.get()));
  EXPECT_EQ(0, sp->restartPlayer.load());
  EXPECT_EQ(0, spchannel_stat_restartPlayer(glb.g.get()));

  // A zeroed player record is queued so the slot has a player; the advice is still returned once
  // and then cleared.
  splayer_tag ply;
  memset(&ply, 0, sizeof ply);
  ASSERT_EQ(0, queue_insert(&sp->players, &ply, (int32_t)sizeof ply, QUEUE_TAIL));
  EXPECT_EQ(0, spchannel_stat_restartPlayer(glb.g.get()));
  sp->restartPlayer = 1;
  EXPECT_EQ(1, spchannel_stat_restartPlayer(glb.g.get()));
  EXPECT_EQ(0, spchannel_stat_restartPlayer(glb.g.get()));
  // The queued player is taken off again before the slot is uninitialised.
  queue_get(&sp->players, nullptr, QUEUE_HEAD);
}

// The reason class a viewer reads beside "Connect Error", from the slot's
// first failure, the run's end code and whether a broker link connected.
TEST(ControlReason, EveryEndHasItsClass) {
  // Each row is the slot's first failure, the run's end code, whether a broker link connected, and
  // the class expected.
  const struct {
    const char* name;
    int32_t sperrno, runEnd, heard;
    const char* reason;
  } cases[] = {
      {"a quit", 0, SPRD_END_QUIT, 1, "none"},
      {"the run limit", 0, 12, 1, "none"},
      {"a quit after the broker said nothing yet", SPEER_ERR_NOT_YET, SPRD_END_QUIT, 1, "none"},
      {"the broker ended the stream", -31, SPRD_END_BROKER_QUIT, 1, "stream ended"},
      {"the broker refused, reason 100", -34, SPRD_END_REFUSED, 1, "broker refused"},
      {"the broker refused with its own reason", 5, SPRD_END_REFUSED, 1, "broker refused"},
      {"a reason word of the broker", 0x00010103, SPRD_END_REFUSED, 1, "broker refused"},
      {"nothing listens at the broker", -37, SPRD_END_NO_PEERS, 0, "broker unreachable"},
      {"the broker link cannot start", -39, SPRD_END_BROKER_TCP, 0, "broker unreachable"},
      {"a reconnect cannot start", 0, SPRD_END_RECONNECT_TCP, 1, "broker unreachable"},
      {"the broker name does not resolve", -39, SPRD_END_BROKER_NAME, 0, "broker unreachable"},
      {"the player port is taken", -37, SPRD_END_PLAYER_PORT, 0, "player port taken"},
      {"no peer port", -37, SPRD_END_PEER_PORT, 0, "peer port taken"},
      {"no NAT-probe server", -50, 0, 0, "no NAT or time server"},
      {"no time server", -51, 0, 0, "no NAT or time server"},
      {"the broker had no peers", -37, SPRD_END_NO_PEERS, 1, "no peers"},
      {"peers gave no blocks", -37, SPRD_END_NO_BLOCKS, 1, "no blocks"},
      {"select failed", -39, SPRD_END_SELECT, 1, "network"},
      {"an address without a stream id", -39, 0, 0, "broker unreachable"},
  };
  // The same failure -37 maps to different classes: no peers with heard 1 but broker unreachable
  // with heard 0, and player or peer port taken by its end code; a quit gives none even with an
  // error code set.
  for (const auto& c : cases) EXPECT_STREQ(c.reason, spchannel_end_reason(c.sperrno, c.runEnd, c.heard)) << c.name;
  // The process record's form reads slot 0.
  Glb glb;
  // spchannel_reason reads these two fields of slot 0 only.
  glb.sp()->sperrno = -37;
  glb.sp()->runEnd = SPRD_END_PLAYER_PORT;
  EXPECT_STREQ("player port taken", spchannel_reason(glb.g.get()));
}

TEST(ControlLogin, UserIdAndLogin) {
  Glb glb;
  // The 64-bit id is stored big-endian: 0x0102030405060708 becomes the bytes 1 through 8.
  SetUserId(glb.g.get(), 0x0102030405060708ull);
  const uint8_t be[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(be, glb.g->userID, 8));
  ClearUserId(glb.g.get());
  const uint8_t zero[8] = {0};
  EXPECT_EQ(0, memcmp(zero, glb.g->userID, 8));
  SetUserId(nullptr, 5);  // nothing without a record
  ClearUserId(nullptr);

  const uint8_t id[8] = {127, 0, 0, 1, 0xab, 0xcd, 0x12, 0x34};
  // Login stores the peer id as given and the user id big-endian, so 0xff lands in byte 7; the
  // record's version then reads 300.
  EXPECT_EQ(0, sprd_login(glb.g.get(), "u", "p", 0xffull, id, "IGNORED!", SPEER_VERSION));
  EXPECT_EQ(0, memcmp(id, glb.g->peerID, 8));
  EXPECT_EQ(0xff, glb.g->userID[7]);
  EXPECT_EQ(300, glb.g->version);
  // The session key is the setting, never the caller's text.
  EXPECT_EQ(0, memcmp(qem_settings_get()->sessKey, glb.g->sessKey, 8));
}

// Returns the same value on every call, so every child reads the same moment.
uint32_t frozen_clock(void*) { return 123456; }

// Clients started at the same moment (here: on a clock that stands still,
// the same millisecond for all) get different peer ids; the first four bytes
// are the public address with the top bit of byte 2 cleared.
TEST(ControlPeerId, ClientsStartedAtOnceGetDifferentIds) {
  // Both time sources are replaced by the frozen clock, and initTime is called again so the new
  // sources are used.
  sptime_set_sources(frozen_clock, frozen_clock, nullptr);
  initTime();
  const int kClients = 8;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::vector<pid_t> kids;
  // Each of the eight children makes an id for the same address and writes its 8 bytes to the
  // pipe; _exit keeps the child from running the parent's exit handlers, and a short write gives
  // exit status 1.
  for (int i = 0; i < kClients; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint8_t id[8];
      speer_make_peer_id(inet_addr("10.1.255.7"), id);
      _exit(write(fds[1], id, sizeof id) == (ssize_t)sizeof id ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // The parent closes its write end so the read loop ends at end of file once every child has
  // exited.
  close(fds[1]);
  std::set<std::string> ids;
  uint8_t id[8];
  while (read(fds[0], id, sizeof id) == (ssize_t)sizeof id) {
    EXPECT_EQ(0, memcmp(id, "\x0a\x01\x7f\x07", 4));
    ids.insert(std::string((const char*)id, sizeof id));
  }
  close(fds[0]);
  for (pid_t pid : kids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  sptime_set_sources(nullptr, nullptr, nullptr);
  initTime();
  // Eight distinct ids make eight entries in the set; any shared id shrinks it.
  EXPECT_EQ((size_t)kClients, ids.size()) << "clients started at once share a peer id";
}

// Every slot is dirtied first, so the checks show that the init resets quit, the error, the
// timeout, the peer counts and the play path of each slot, and points each slot back at the
// record.
TEST(ControlInit, ScheduleInitPreparesEverySlot) {
  Glb glb;
  speer_global_data* g = glb.g.get();
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    g->spdatas[i].quit = 1;
    g->spdatas[i].sperrno = -37;
    g->spdatas[i].gcfg.socketTimeout = 99;
    g->spdatas[i].playPathSet = 1;
  }
  g->quit = 1;
  // Peer counts of 0 give the defaults 5 and 40 checked below.
  EXPECT_EQ(0, spchannel_schedule_sc_init(g, "ignored", 4000, 8901, 0, 0));
  EXPECT_EQ(0, g->quit.load());
  EXPECT_EQ(4000, g->self_port);
  EXPECT_EQ(8901, g->ply_port);
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    speer_data* sp = &g->spdatas[i];
    EXPECT_EQ(0, sp->quit.load());
    EXPECT_EQ(0, sp->sperrno.load());
    EXPECT_EQ(10, sp->gcfg.socketTimeout);
    EXPECT_EQ(5, sp->gcfg.nConnectPeers);
    EXPECT_EQ(40, sp->gcfg.nTotalPeers);
    EXPECT_EQ(0u, sp->gcfg.tmSlideDelayStart);
    EXPECT_STREQ("", spdata_localplayurl(sp));
    EXPECT_EQ(g, sp->spglb);
  }
  // Non-zero peer counts 7 and 12 replace the defaults on every slot.
  EXPECT_EQ(0, spchannel_schedule_sc_init(g, nullptr, 0, 0, 7, 12));
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    EXPECT_EQ(7, g->spdatas[i].gcfg.nConnectPeers);
    EXPECT_EQ(12, g->spdatas[i].gcfg.nTotalPeers);
  }
}

// The play path is empty until GenLocalPlayUrl stores "/"; the calls after it are only checked to
// return 0 or not to crash, DumpPeer with a null peer included.
TEST(ControlPlay, PlayPathIsSetOnce) {
  Glb glb;
  EXPECT_STREQ("", spdata_localplayurl(glb.sp()));
  EXPECT_STREQ("/", GenLocalPlayUrl(glb.sp()));
  EXPECT_STREQ("/", spdata_localplayurl(glb.sp()));
  EXPECT_EQ(0, speer_init());
  EXPECT_EQ(0, InitLog());
  MyTrace("%d", 1);
  ConnectionTrace("%s", "x");
  DumpPeer(nullptr);
}

// Addresses that name no stream id run nothing, and say so.
TEST(ControlSchedule, AddressWithoutStreamIdEndsAtOnce) {
  // Two addresses have nothing after host and port, one is no address and one is empty; each makes
  // the schedule return -1, the stat report quit, and the slot error -39.
  const char* urls[] = {"dora://127.0.0.1:3940", "dora://127.0.0.1:3940/", "not an address", ""};
  for (const char* url : urls) {
    Glb glb;
    spchannel_schedule_sc_init(glb.g.get(), "0", 0, 0, 0, 0);
    EXPECT_EQ(-1, spchannel_schedule_sc(glb.g.get(), url, 0)) << url;
    speer_stat st;
    EXPECT_EQ(-1, spchannel_stat(glb.g.get(), &st)) << url;
    EXPECT_EQ(1, st.quit);
    EXPECT_EQ(-39, glb.sp()->sperrno.load());
  }
}

// Entries are ip,port,link type separated by whitespace; port and link type are stored in network
// order, 0x720 read as hex; bad,entry, port 0 and port 70000 are skipped, so the third stored
// entry is 5.6.7.8.
TEST(ControlPeers, ReadPeerFromConfig) {
  char path[] = "/tmp/qem-peers-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "127.0.0.1,3902,0x720\n 10.1.2.3,29000,16  bad,entry 1.2.3.4,0,1 "
                      "1.2.3.4,70000,1 5.6.7.8,80,32";
  ASSERT_EQ((ssize_t)strlen(text), write(fd, text, strlen(text)));
  close(fd);
  peerAddr p[3];
  EXPECT_EQ(3, ReadPeerFromConfig(path, p, 3));
  EXPECT_EQ(inet_addr("127.0.0.1"), p[0].ipExternal);
  EXPECT_EQ(htons(3902), p[0].portExternal);
  EXPECT_EQ(htons(0x720), p[0].linkType);
  EXPECT_EQ(inet_addr("10.1.2.3"), p[1].ipExternal);
  EXPECT_EQ(htons(16), p[1].linkType);
  EXPECT_EQ(inet_addr("5.6.7.8"), p[2].ipExternal);
  peerAddr one[1];
  // The count limit caps what is stored: a limit of 1 returns 1 from the same file.
  EXPECT_EQ(1, ReadPeerFromConfig(path, one, 1));
  unlink(path);
  EXPECT_EQ(-1, ReadPeerFromConfig("/nonexistent/qem-peers", p, 3));
}

}  // namespace
