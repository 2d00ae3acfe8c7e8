// Stream addresses and stream ids.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "spchannel.h"
#include "streamid.h"

namespace {
// One row of the address table: the input text and what each of the three readers below must make
// of it.
struct Addr {
  std::string text;
  // Expected URL::parse return: 0 when the text is read, -1 when it is malformed.
  int parse;  // URL::parse result
  std::string scheme, host, path;
  // Whether URL::parse must leave a non-null path; a text with nothing after the host and port
  // expects a null path.
  bool hasPath;
  // Expected port; a text that gives none expects 0.
  int port;
  // The number of ids parseURL stores, or -1 when the path holds none.
  int count;  // parseURL result
  // Expected packed ids, as many as count; empty when count is -1.
  std::vector<uint32_t> ids;
};
}  // namespace

TEST(CoreStreamAddress, Table) {
  std::string many;
  std::vector<uint32_t> sixteen;
  for (int i = 1; i <= 17; ++i) {
    many += (i > 1 ? "-" : "") + std::to_string(i) + ".0.0.0";
    if (i <= 16) sixteen.push_back((uint32_t)i * 4096u);
  }
  std::string long512 = "5.0.0." + std::string(506, '0');
  std::string long513 = long512 + "0";
  ASSERT_EQ(long512.size(), 512u);

  // Traces of note: a missing port reads as 0; "1.2" is a stored id that packs to 0, so it still
  // counts; "/-" yields one id of 0, while a trailing '-' after an id adds none; "/" alone yields
  // -1.
  const Addr table[] = {
      {"qemp://h:3940/5.0.0.0", 0, "qemp", "h", "/5.0.0.0", true, 3940, 1, {5 * 4096}},
      {"qemp://h/7.1.2", 0, "qemp", "h", "/7.1.2", true, 0, 1, {7 * 4096 + 256 + 2}},
      {"qemp://h:3940/1.0.0.0-2.0.0.0", 0, "qemp", "h", "/1.0.0.0-2.0.0.0", true, 3940, 2, {4096, 8192}},
      {"qemp://h:3940/1.0.0.0-", 0, "qemp", "h", "/1.0.0.0-", true, 3940, 1, {4096}},
      {"qemp://h/12", 0, "qemp", "h", "/12", true, 0, 1, {12}},
      {"qemp://h/0x1F", 0, "qemp", "h", "/0x1F", true, 0, 1, {31}},
      {"qemp://h/1.2", 0, "qemp", "h", "/1.2", true, 0, 1, {0}},
      {"dora://broker.example:3940/300.0.0.0", 0, "dora", "broker.example", "/300.0.0.0", true, 3940, 1, {300 * 4096}},
      {"dora://10.0.0.1:65535/1.0.0.0", 0, "dora", "10.0.0.1", "/1.0.0.0", true, 65535, 1, {4096}},
      // A ':' in the path does not end the host.
      {"dora://h/1.0.0.0:80", 0, "dora", "h", "/1.0.0.0:80", true, 0, 1, {4096}},
      // No path, or a path without ids: nothing to run, and the caller sees it.
      {"dora://h:3940", 0, "dora", "h", "", false, 3940, -1, {}},
      {"dora://h:3940/", 0, "dora", "h", "/", true, 3940, -1, {}},
      {"dora://h/-", 0, "dora", "h", "/-", true, 0, 1, {0}},
      // Malformed.
      {"qemp://h:x/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp://h:70000/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp://h:0/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp://h:99999999999999999999/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp://h:/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp://:3940/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp:///1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"h:3940/1.0.0.0", -1, "", "", "", false, 0, -1, {}},
      {"qemp:/h", -1, "", "", "", false, 0, -1, {}},
      {"", -1, "", "", "", false, 0, -1, {}},
      // At most 16 ids are stored.
      {"dora://h:3940/" + many, 0, "dora", "h", "/" + many, true, 3940, 16, sixteen},
      // An id text of 512 characters packs; one of 513 packs to 0.
      {"dora://h/" + long512, 0, "dora", "h", "/" + long512, true, 0, 1, {5 * 4096}},
      {"dora://h/" + long513 + "-" + long512, 0, "dora", "h", "/" + long513 + "-" + long512, true, 0, 2, {0, 5 * 4096}},
  };
  for (const Addr& a : table) {
    // Only the first 60 characters go into failure messages, which keeps the 512-character rows
    // readable.
    SCOPED_TRACE(a.text.substr(0, 60));
    url_t u;
    int r = URL::parse(a.text.c_str(), &u);
    ASSERT_EQ(r, a.parse);
    // On success the strings belong to u and are released; on failure the test expects all three
    // to be null, so nothing is released.
    if (r == 0) {
      EXPECT_STREQ(u.scheme, a.scheme.c_str());
      EXPECT_STREQ(u.host, a.host.c_str());
      EXPECT_EQ(u.port, a.port);
      EXPECT_EQ(u.path != nullptr, a.hasPath);
      if (u.path) {
        EXPECT_STREQ(u.path, a.path.c_str());
      }
      URL::release(&u);
    } else {
      EXPECT_EQ(u.scheme, nullptr);
      EXPECT_EQ(u.host, nullptr);
      EXPECT_EQ(u.path, nullptr);
    }
    // 17 slots preset to a sentinel: slot 16 shows that parseURL writes at most 16 ids even when
    // the text holds 17.
    uint32_t ids[17];
    for (auto& x : ids) x = 0xDEADBEEF;
    int n = STREAMID::parseURL(a.text.c_str(), ids);
    ASSERT_EQ(n, a.count);
    for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], a.ids[i]) << i;
    EXPECT_EQ(ids[16], 0xDEADBEEF);  // never written beyond 16
    // The record a run is handed: what the two readers above give, in one reading.
    stream_address addr;
    int ar = stream_address_parse(a.text.c_str(), &addr);
    bool runs = a.parse == 0 && a.count > 0;
    ASSERT_EQ(ar, runs ? 0 : -1);
    if (runs) {
      EXPECT_STREQ(addr.host, a.host.c_str());
      EXPECT_EQ(addr.port, a.port);
      ASSERT_EQ(addr.nStrmID, a.count);
      for (int i = 0; i < a.count; ++i) EXPECT_EQ(addr.strmIDs[i], a.ids[i]) << i;
    } else {
      // A failed parse leaves the record in the released state: null host and nStrmID -1.
      EXPECT_EQ(addr.host, nullptr);
      EXPECT_EQ(addr.nStrmID, -1);
    }
    stream_address copy;
    // Copying must succeed for a failed record too; for a good one the host is duplicated into its
    // own buffer, so the pointers differ while the text matches.
    ASSERT_EQ(stream_address_copy(&copy, &addr), 0);
    EXPECT_EQ(copy.nStrmID, addr.nStrmID);
    if (runs) {
      EXPECT_NE(copy.host, addr.host);
      EXPECT_STREQ(copy.host, addr.host);
    }
    // Each record is released separately, and release returns it to the state a failed parse
    // leaves.
    stream_address_release(&copy);
    stream_address_release(&addr);
    EXPECT_EQ(addr.host, nullptr);
    EXPECT_EQ(addr.nStrmID, -1);
  }
}

// The record of a channel that the player builds equals what its address
// text "dora://HOST:3940/NUMBER.0.0.0" reads as, numbers past the signed
// range and a host that names its own port included; a host that no
// address can carry runs nothing.
TEST(CoreStreamAddress, ChannelRecordMatchesItsAddressText) {
  // 524287 * 4096 is 0x7FFFF000, the last id below 2^31; 524288 * 4096 is exactly 2^31, and
  // 0xFFFFFFFF * 4096 wraps modulo 2^32, so both readings must agree on ids outside the signed
  // range.
  const uint32_t numbers[] = {0, 5, 1200, 524287, 524288, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (uint32_t n : numbers) {
    SCOPED_TRACE(n);
    std::string text = "dora://broker.example:3940/" + std::to_string(n) + ".0.0.0";
    stream_address want, got;
    ASSERT_EQ(stream_address_parse(text.c_str(), &want), 0);
    // Builds the record from host, port and channel number; it must equal the parsed text field by
    // field.
    ASSERT_EQ(stream_address_channel("broker.example", 3940, n, &got), 0);
    EXPECT_STREQ(got.host, want.host);
    EXPECT_EQ(got.port, want.port);
    ASSERT_EQ(got.nStrmID, want.nStrmID);
    EXPECT_EQ(got.strmIDs[0], want.strmIDs[0]);
    stream_address_release(&want);
    stream_address_release(&got);
  }
  // A broker host setting that carries a port ("name:3941") reaches that
  // port, as the text the player would write reads; one that no address
  // can carry runs nothing either way.
  const struct {
    // Host setting handed to stream_address_channel and spliced into the address text.
    const char* host;
    const char* wantHost;  // none: nothing runs
    // Port the parse must yield; a host carrying its own port wins over the appended 3940.
    uint16_t wantPort;
  } hosts[] = {
      {"name:3941", "name", 3941},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"name:3941x", "name", 3941},
      {"name:1:2", "name", 1},
      {"", nullptr, 0},
      {"a/b", nullptr, 0},
      {"a:b", nullptr, 0},
      {"name:", nullptr, 0},
      {"name:0", nullptr, 0},
      {"name:70000", nullptr, 0},
      {":3941", nullptr, 0},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    std::string text = std::string("dora://") + h.host + ":3940/5.0.0.0";
    stream_address got, parsed;
    int want = stream_address_parse(text.c_str(), &parsed);
    ASSERT_EQ(want, h.wantHost ? 0 : -1) << text;
    // The channel builder must succeed or fail exactly as the parser does on the equivalent text.
    ASSERT_EQ(stream_address_channel(h.host, 3940, 5, &got), want);
    if (h.wantHost) {
      EXPECT_STREQ(parsed.host, h.wantHost);
      EXPECT_EQ(parsed.port, h.wantPort);
      EXPECT_STREQ(got.host, parsed.host);
      EXPECT_EQ(got.port, parsed.port);
      ASSERT_EQ(got.nStrmID, 1);
      EXPECT_EQ(got.strmIDs[0], 5u * 4096u);
    } else {
      // A refused host leaves got in the released state.
      EXPECT_EQ(got.host, nullptr);
      EXPECT_EQ(got.nStrmID, -1);
    }
    stream_address_release(&got);
    stream_address_release(&parsed);
  }
  stream_address none;
  // A null host fails too, and the record is still marked empty.
  EXPECT_EQ(stream_address_channel(nullptr, 3940, 5, &none), -1);
  EXPECT_EQ(none.nStrmID, -1);
}

TEST(CoreStreamAddress, StreamIdPacking) {
  struct Case {
    const char* text;
    uint32_t id;
  } cases[] = {
      {"5.0.0.0", 5 * 4096},   {"1.2.3.4", 4096 + 512 + 48 + 4}, {"7.1.2", 7 * 4096 + 256 + 2},
      {"12", 12},              {"0x1F", 31},                     {"017", 15},
      {"1.2", 0},              {"1.2.3.4.5", 0},                 {"", 0},
      {" 3.0.0.0", 3 * 4096},  {"1.16.0.0", 4096 + 16 * 256},   {"a.b.c.d", 0},
      // Huge or negative parts never overflow signed arithmetic.
      {"99999999999999999999.0.0.0", 0xFFFFF000u}, {"-1.0.0.0", 0xFFFFF000u},
      {"4294967296", 0xFFFFFFFFu & (uint32_t)4294967296ull},
  };
  for (const Case& c : cases) EXPECT_EQ(STREAMID::STRtoINT(c.text, (int)strlen(c.text)), c.id) << c.text;
  // Only the first len characters count.
  EXPECT_EQ(STREAMID::STRtoINT("5.0.0.0-6.0.0.0", 7), 5u * 4096u);
  // A negative length reads nothing and gives 0.
  EXPECT_EQ(STREAMID::STRtoINT("1", -1), 0u);

  stream_id sid;
  char text[32];
  // 0x1123 splits into its four nibbles: channel 1, type 1, stream 2, frame 3.
  EXPECT_EQ(STREAMID::parseINT(0x1123, &sid), 0);
  EXPECT_EQ(sid.channelID, 1);
  EXPECT_EQ(sid.type, 1);
  EXPECT_EQ(sid.streamID, 2);
  EXPECT_EQ(sid.frameID, 3);
  EXPECT_EQ(STREAMID::printINT(0x1123, text, sizeof text), 0);
  EXPECT_STREQ(text, "1.1.2.3");
  // 0x52AB prints in three parts, its low byte 0xAB as the single part 171.
  EXPECT_EQ(STREAMID::printINT(0x52AB, text, sizeof text), 0);
  EXPECT_STREQ(text, "5.2.171");
  EXPECT_EQ(STREAMID::printINT(0x5000, text, sizeof text), -1);
  EXPECT_EQ(STREAMID::parseSTR("1.1.2.3", &sid), 0);
  EXPECT_EQ(sid.frameID, 3);
  EXPECT_EQ(STREAMID::parseSTR("5.0.0.0", &sid), -1);
}

TEST(CoreStreamAddress, Scanint) {
  // scanint reads decimal digits up to the first non-digit, gives -1 when there are none, and
  // stops at INT_MAX instead of overflowing.
  EXPECT_EQ(scanint("3940/1"), 3940);
  EXPECT_EQ(scanint("/1"), -1);
  EXPECT_EQ(scanint(""), -1);
  EXPECT_EQ(scanint("0"), 0);
  EXPECT_EQ(scanint("99999999999999999999"), INT_MAX);
  EXPECT_EQ(scanint("2147483647"), INT_MAX);
  EXPECT_EQ(scanint("2147483646x"), INT_MAX - 1);
}
