// Parsing of the channel-list reply: channel and group records, the case
// rules, diagnostics, defaults and the error paths.
#include <stdio.h>

#include <gtest/gtest.h>

#include "CUpdateChannel.h"
#include "loop_server.h"

namespace {

// A client whose constructor's fetch fails at once (refused connection), so
// that ParseChannelList can be driven directly.
std::unique_ptr<CUpdateChannel> offlineClient() {
  // The refusing port only has to exist during the constructor's fetch, which uses the default
  // limits and ends at once on the refusal.
  RefusingPort port;
  std::unique_ptr<CUpdateChannel> c(new CUpdateChannel("127.0.0.1", port.port()));
  EXPECT_EQ(c->fetchResult(), CHLIST_ERR_SOCKET);
  EXPECT_TRUE(c->channelMap.empty());
  EXPECT_TRUE(c->groupList.empty());
  return c;
}

std::string wrap(const std::string& inner) {
  return "<X_GET_CHANNEL_LIST_RESPONSE>" + inner + "</X_GET_CHANNEL_LIST_RESPONSE>";
}

struct Parsed {
  int rc;
  std::string out;   // what went to standard output
};

// Captures what ParseChannelList prints; it returns 0 on success and -1 on failure.
Parsed parse(CUpdateChannel& c, const std::string& body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  int rc = c.ParseChannelList(body.c_str());
  fflush(stdout);
  return {rc, testing::internal::GetCapturedStdout()};
}

std::vector<uint32_t> ids(const GroupNode& g) { return g.channelIds; }

}  // namespace

// The ID is the FCHID read as a 32-bit decimal and shifted right by 12, so one ID covers 4096
// FCHIDs: 4095 gives 0, 4096 to 8191 give 1, "  +8192x" reads as 8192 and gives 2, and 4294967295
// gives 0xFFFFF.
TEST(ChlistParse, ChannelIdIsFchidShiftedBy12) {
  struct Case {
    const char* fchid;
    uint32_t id;
  } cases[] = {
      {"1310720", 320},     {"4095", 0},          {"4096", 1},       {"8191", 1},
      {"  +8192x", 2},      {"abc", 0},           {"0x2000", 0},     {"4294967295", 0xFFFFF},
      {"99999999999", 0xFFFFF},  // saturates at 0xFFFFFFFF before the shift
  };
  for (const Case& k : cases) {
    auto c = offlineClient();
    Parsed p = parse(*c, wrap(std::string("<CH FCHID=\"") + k.fchid + "\"><N>x</N></CH>"));
    ASSERT_EQ(p.rc, 0) << k.fchid;
    ASSERT_EQ(c->channelMap.size(), 1u) << k.fchid;
    // Both the map key and the record's own id hold the shifted value.
    EXPECT_EQ(c->channelMap.begin()->first, k.id) << k.fchid;
    EXPECT_EQ(c->channelMap.begin()->second->id, k.id) << k.fchid;
    // A well-formed record prints nothing.
    EXPECT_EQ(p.out, "") << k.fchid;
  }
}

// AF is read as a 32-bit decimal and its four bytes are stored in reverse order: 305419896 is
// 0x12345678 and becomes 0x78563412, 4278190080 is 0xFF000000 and becomes 0xFF, and a saturated
// 0xFFFFFFFF is the same either way.
TEST(ChlistParse, AfBytesAreReversed) {
  struct Case {
    const char* af;
    uint32_t value;
  } cases[] = {
      {"1", 0x01000000u}, {"305419896", 0x78563412u}, {"4278190080", 0x000000FFu},
      {"0", 0}, {"99999999999", 0xFFFFFFFFu},
  };
  for (const Case& k : cases) {
    auto c = offlineClient();
    ASSERT_EQ(parse(*c, wrap(std::string("<CH FCHID=\"4096\" AF=\"") + k.af + "\"/>")).rc, 0);
    ASSERT_EQ(c->channelMap.count(1), 1u);
    EXPECT_EQ(c->channelMap[1]->af, k.value) << k.af;
  }
}

// One record with every known child, one with none, and one whose children carry no usable text.
TEST(ChlistParse, FullChannelRecordAndDefaults) {
  auto c = offlineClient();
  Parsed p = parse(*c, wrap("<CH FCHID=\"1310720\" AF=\"2\">"
                            "<N>News</N><D>World news</D><NUM>1234</NUM><T>S</T><B>300</B>"
                            "<C>cc</C><PL>pl</PL><VP>0</VP><OAP>1</OAP><BP>1</BP></CH>"
                            "<CH FCHID=\"8192\"/>"
                            "<CH FCHID=\"12288\"><N></N><NUM/><D>  </D><B>-1</B></CH>"));
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.out, "");
  ASSERT_EQ(c->channelMap.size(), 3u);
  const ChannelNode& a = *c->channelMap.at(320);
  EXPECT_EQ(a.number, 1234u);
  EXPECT_EQ(a.band, 300u);
  // AF 2 is 0x00000002, reversed to 0x02000000.
  EXPECT_EQ(a.af, 0x02000000u);
  EXPECT_TRUE(a.tFlag);
  EXPECT_FALSE(a.vpFlag);
  EXPECT_TRUE(a.oapFlag);
  EXPECT_TRUE(a.bpFlag);
  EXPECT_EQ(a.name, "News");
  EXPECT_EQ(a.description, "World news");
  EXPECT_EQ(a.cText, "cc");
  EXPECT_EQ(a.plText, "pl");

  // No children: every default.
  const ChannelNode& d = *c->channelMap.at(2);
  EXPECT_EQ(d.number, 0u);
  EXPECT_EQ(d.band, 0u);
  EXPECT_EQ(d.af, 0u);
  EXPECT_FALSE(d.tFlag);
  // vpFlag is the only flag whose default is true.
  EXPECT_TRUE(d.vpFlag);
  EXPECT_FALSE(d.oapFlag);
  EXPECT_FALSE(d.bpFlag);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.description, "");

  // Children without text change nothing; a negative band wraps as strtoul does.
  const ChannelNode& e = *c->channelMap.at(3);
  EXPECT_EQ(e.name, "");
  EXPECT_EQ(e.number, 0u);
  EXPECT_EQ(e.description, "");
  // "-1" wraps to 0xFFFFFFFF, which reads back as -1 through int32_t.
  EXPECT_EQ((int32_t)e.band, -1);
}

// Each flag needs one exact text: T is set only by "S", VP is cleared only by "0", and OAP and BP
// are set only by "1"; any other text, even "s", "00" or "true", gives the other value.
TEST(ChlistParse, FlagTexts) {
  struct Case {
    const char* child;
    const char* text;
    // A pointer to member picks which flag of the record a case checks.
    bool ChannelNode::*flag;
    bool value;
  } cases[] = {
      {"T", "S", &ChannelNode::tFlag, true},     {"T", "s", &ChannelNode::tFlag, false},
      {"T", "SS", &ChannelNode::tFlag, false},   {"VP", "0", &ChannelNode::vpFlag, false},
      {"VP", "false", &ChannelNode::vpFlag, true}, {"VP", "00", &ChannelNode::vpFlag, true},
      {"VP", "1", &ChannelNode::vpFlag, true},   {"OAP", "1", &ChannelNode::oapFlag, true},
      {"OAP", "true", &ChannelNode::oapFlag, false}, {"OAP", "01", &ChannelNode::oapFlag, false},
      {"BP", "1", &ChannelNode::bpFlag, true},   {"BP", "yes", &ChannelNode::bpFlag, false},
  };
  for (const Case& k : cases) {
    auto c = offlineClient();
    std::string xml = std::string("<CH FCHID=\"4096\"><") + k.child + ">" + k.text + "</" + k.child + "></CH>";
    ASSERT_EQ(parse(*c, wrap(xml)).rc, 0);
    // ->* applies that pointer to the record held by the map's smart pointer.
    EXPECT_EQ(c->channelMap.at(1).get()->*k.flag, k.value) << k.child << "=" << k.text;
  }
}

// Two records share ID 2; the map keeps the first and ignores the second, while the "All" group,
// first in groupList, lists every record it saw.
TEST(ChlistParse, DuplicateIdKeepsFirstRecordAndAllListsItTwice) {
  auto c = offlineClient();
  ASSERT_EQ(parse(*c, wrap("<CH FCHID=\"8192\"><N>first</N></CH>"
                           "<CH FCHID=\"4096\"><N>one</N></CH>"
                           "<CH FCHID=\"8200\"><N>second</N></CH>"))   // 8200 >> 12 == 2
                .rc,
            0);
  ASSERT_EQ(c->channelMap.size(), 2u);
  EXPECT_EQ(c->channelMap.at(2)->name, "first");
  ASSERT_EQ(c->groupList.size(), 1u);
  EXPECT_EQ(c->groupList[0]->id, 0xFFFFFFFFu);
  EXPECT_EQ(c->groupList[0]->name, "All");
  // "All" keeps reply order, unsorted, with the repeat.
  EXPECT_EQ(ids(*c->groupList[0]), (std::vector<uint32_t>{2, 1, 2}));
}

// FCHIDs 28672, 12288 and 20480 give IDs 7, 3 and 5; a GC is kept only when its channel was parsed
// before the G, so 9 is dropped from "Sport" but kept in "Late", which comes after CH 9.
TEST(ChlistParse, GroupsKeepOnlyEarlierChannelsSorted) {
  auto c = offlineClient();
  Parsed p = parse(*c, wrap("<CH FCHID=\"28672\"/><CH FCHID=\"12288\"/><CH FCHID=\"20480\"/>"  // 7, 3, 5
                            "<G N=\"Sport\" ID=\"10\"><GC>7</GC><GC>3</GC><GC>9</GC><GC>5</GC>"
                            "<gc>3</gc><X>7</X><GC/><GC> 3</GC></G>"
                            "<CH FCHID=\"36864\"/>"                                             // 9, after the G
                            "<G N=\"Empty\" ID=\"2\"></G>"
                            "<G N=\"Late\" ID=\"11\"><GC>9</GC></G>"));
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.out, "");   // other children of G are ignored without a message
  ASSERT_EQ(c->groupList.size(), 4u);
  EXPECT_EQ(ids(*c->groupList[0]), (std::vector<uint32_t>{7, 3, 5, 9}));
  EXPECT_EQ(c->groupList[1]->name, "Sport");
  EXPECT_EQ(c->groupList[1]->id, 10u);
  // The kept IDs are sorted ascending, a repeated 3 stays, and the GC for 9 is missing.
  EXPECT_EQ(ids(*c->groupList[1]), (std::vector<uint32_t>{3, 3, 5, 7}));
  EXPECT_EQ(c->groupList[2]->name, "Empty");
  // A G with no GC is still stored, with an empty list.
  EXPECT_TRUE(c->groupList[2]->channelIds.empty());
  EXPECT_EQ(c->groupList[3]->name, "Late");
  EXPECT_EQ(ids(*c->groupList[3]), (std::vector<uint32_t>{9}));
}

// The root name matches ignoring case, and so do the N and ID attributes of G, but CH attribute
// names, CH child names and the element names CH and G must be exact; a wrong name is reported and
// skipped, while CHS is skipped without a message, the CH inside it included.
TEST(ChlistParse, CaseRules) {
  auto c = offlineClient();
  Parsed p = parse(*c, "<x_get_channel_list_response>"
                       "<CH fchid=\"8192\" Af=\"1\"><n>lower</n><N>upper</N><Num>5</Num></CH>"
                       "<G n=\"lower attrs\" id=\"4\"><GC>0</GC></G>"
                       "<G N=\"no id\"><GC>0</GC></G>"
                       "<G ID=\"5\"><GC>0</GC></G>"
                       "<ch FCHID=\"4096\"/><g N=\"x\" ID=\"1\"/><CHS><CH FCHID=\"40960\"/></CHS>"
                       "</x_get_channel_list_response>");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.out,
            "exception:CH unknown attribution:fchid\n"
            "exception:CH unknown attribution:Af\n"
            "exception:CH unknown child:n\n"
            "exception:CH unknown child:Num\n"
            "exception:unknown node:ch\n"
            "exception:unknown node:g\n");
  // The CH with "fchid" keeps the ID 0.
  ASSERT_EQ(c->channelMap.size(), 1u);
  // The upper-case N is used, and the lower-case n is only reported.
  EXPECT_EQ(c->channelMap.at(0)->name, "upper");
  EXPECT_EQ(c->channelMap.at(0)->number, 0u);
  EXPECT_EQ(c->channelMap.at(0)->af, 0u);
  // G attributes ignore case; a G without N or ID is dropped; CHS is ignored.
  ASSERT_EQ(c->groupList.size(), 2u);
  // groupList[0] is "All"; the group with lower-case attribute names comes second, and its GC 0 is
  // kept because channel 0 was parsed before it.
  EXPECT_EQ(c->groupList[1]->name, "lower attrs");
  EXPECT_EQ(c->groupList[1]->id, 4u);
  EXPECT_EQ(ids(*c->groupList[1]), (std::vector<uint32_t>{0}));
}

// Names are stored as their UTF-8 bytes unchanged; predefined and numeric entities are replaced,
// the numeric one by UTF-8 bytes, CDATA is taken raw, and printf conversion text is stored as
// plain characters.
TEST(ChlistParse, Utf8NamesEntitiesAndCdata) {
  auto c = offlineClient();
  ASSERT_EQ(parse(*c, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                          wrap("<CH FCHID=\"4096\">\n  <N>\xE4\xB8\xAD\xE5\xA4\xAE\xE4\xB8\x80\xE5\x8F\xB0</N>\n"
                               "  <D>Tom &amp; Jerry &lt;3 &#x4E2D;</D><C><![CDATA[<raw>]]></C>"
                               "<PL>%s%n%x</PL></CH>"
                               "<G N=\"\xE4\xBD\x93\xE8\x82\xB2\" ID=\"7\"><GC>1</GC></G>"))
                .rc,
            0);
  const ChannelNode& ch = *c->channelMap.at(1);
  EXPECT_EQ(ch.name, "\xE4\xB8\xAD\xE5\xA4\xAE\xE4\xB8\x80\xE5\x8F\xB0");
  EXPECT_EQ(ch.description, "Tom & Jerry <3 \xE4\xB8\xAD");
  EXPECT_EQ(ch.cText, "<raw>");
  EXPECT_EQ(ch.plText, "%s%n%x");
  EXPECT_EQ(c->groupList[1]->name, "\xE4\xBD\x93\xE8\x82\xB2");
}

// Both an empty element and one holding only blanks and a comment yield the "All" group with no
// IDs.
TEST(ChlistParse, EmptyResponseGivesOnlyAll) {
  for (const char* body : {"<X_GET_CHANNEL_LIST_RESPONSE/>",
                           "<X_GET_CHANNEL_LIST_RESPONSE>\n  <!-- none -->\n</X_GET_CHANNEL_LIST_RESPONSE>"}) {
    auto c = offlineClient();
    Parsed p = parse(*c, body);
    ASSERT_EQ(p.rc, 0) << body;
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(c->channelMap.empty());
    ASSERT_EQ(c->groupList.size(), 1u);
    EXPECT_EQ(c->groupList[0]->name, "All");
    EXPECT_TRUE(c->groupList[0]->channelIds.empty());
  }
}

// Each body fails: empty, not XML, no response element, the element not at the top, an unclosed
// CH, a cut-short document, or an attribute without a value.
TEST(ChlistParse, ErrorsPrintParseErrorAndKeepTheLists) {
  const char* bad[] = {
      "",
      "not xml at all",
      "<html><body>Service unavailable</body></html>",     // no response element
      "<root><X_GET_CHANNEL_LIST_RESPONSE/></root>",       // not at the top of the document
      "<X_GET_CHANNEL_LIST_RESPONSE><CH FCHID=\"4096\"></X_GET_CHANNEL_LIST_RESPONSE>",
      "<X_GET_CHANNEL_LIST_RESPONSE><CH FCHID=\"4096\">",  // cut short
      "<X_GET_CHANNEL_LIST_RESPONSE><CH FCHID></CH></X_GET_CHANNEL_LIST_RESPONSE>",
  };
  for (const char* body : bad) {
    auto c = offlineClient();
    // A good parse first fills the lists with one channel and two groups, "All" and "g".
    ASSERT_EQ(parse(*c, wrap("<CH FCHID=\"4096\"/><G N=\"g\" ID=\"1\"><GC>1</GC></G>")).rc, 0);
    Parsed p = parse(*c, body);
    // Failure returns -1, prints only "parse error" and leaves the earlier lists as they were.
    EXPECT_EQ(p.rc, -1) << body;
    EXPECT_EQ(p.out, "parse error\n") << body;
    EXPECT_EQ(c->channelMap.size(), 1u) << body;
    EXPECT_EQ(c->groupList.size(), 2u) << body;
  }
}

// A successful parse drops the earlier channels and groups, so the new "All" holds only ID 3.
TEST(ChlistParse, ReparseReplacesBothLists) {
  auto c = offlineClient();
  ASSERT_EQ(parse(*c, wrap("<CH FCHID=\"4096\"/><CH FCHID=\"8192\"/><G N=\"g\" ID=\"1\"><GC>1</GC></G>")).rc, 0);
  ASSERT_EQ(parse(*c, wrap("<CH FCHID=\"12288\"/>")).rc, 0);
  EXPECT_EQ(c->channelMap.size(), 1u);
  EXPECT_EQ(c->channelMap.count(3), 1u);
  ASSERT_EQ(c->groupList.size(), 1u);
  EXPECT_EQ(ids(*c->groupList[0]), (std::vector<uint32_t>{3}));
}

TEST(ChlistParse, NoDtdNoExternalEntities) {
  // A declared external entity is never loaded, an internal one never
  // expanded: the reference stays text.
  auto c = offlineClient();
  Parsed p = parse(*c,
                   "<?xml version=\"1.0\"?>\n"
                   "<!DOCTYPE X_GET_CHANNEL_LIST_RESPONSE [\n"
                   "  <!ENTITY ext SYSTEM \"file:///etc/hosts\">\n"
                   "  <!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaa\">\n"
                   "  <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                   "]>\n" +
                       wrap("<CH FCHID=\"4096\"><N>&ext;</N><D>&b;</D></CH>"));
  // The DOCTYPE is passed over without an error.
  ASSERT_EQ(p.rc, 0);
  const ChannelNode& ch = *c->channelMap.at(1);
  EXPECT_EQ(ch.name, "&ext;");
  EXPECT_EQ(ch.description, "&b;");
}

// The 20000 channels with FCHID i << 12 get IDs 1 to 20000, and the group lists the 10000 odd IDs
// from highest to lowest.
TEST(ChlistParse, LargeList) {
  const int n = 20000;
  std::string xml = "<X_GET_CHANNEL_LIST_RESPONSE>";
  for (int i = 1; i <= n; ++i)
    xml += "<CH FCHID=\"" + std::to_string(i << 12) + "\"><N>c" + std::to_string(i) + "</N><NUM>" +
           std::to_string(i) + "</NUM></CH>";
  xml += "<G N=\"all odd\" ID=\"1\">";
  for (int i = n - 1; i >= 1; i -= 2) xml += "<GC>" + std::to_string(i) + "</GC>";
  xml += "</G></X_GET_CHANNEL_LIST_RESPONSE>";
  auto c = offlineClient();
  ASSERT_EQ(parse(*c, xml).rc, 0);
  ASSERT_EQ(c->channelMap.size(), (size_t)n);
  EXPECT_EQ(c->channelMap.at(n)->name, "c" + std::to_string(n));
  ASSERT_EQ(c->groupList.size(), 2u);
  ASSERT_EQ(c->groupList[1]->channelIds.size(), (size_t)n / 2);
  // The group's IDs come out sorted ascending, from 1 up to 19999.
  EXPECT_EQ(c->groupList[1]->channelIds.front(), 1u);
  EXPECT_EQ(c->groupList[1]->channelIds.back(), (uint32_t)n - 1);
}

TEST(ChlistParse, UnknownChannelNamesAreReportedWhateverTheirContent) {
  // An unknown attribute or child is reported whether or not it carries a
  // value or text; a known child without text changes nothing and says
  // nothing.
  auto c = offlineClient();
  Parsed p = parse(*c, wrap("<CH FCHID=\"8192\" X=\"\" AF=\"1\">"
                            "<Y/><Z>  </Z><W>w</W><N>kept</N><N/><NUM>7</NUM><NUM></NUM></CH>"));
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.out,
            "exception:CH unknown attribution:X\n"
            "exception:CH unknown child:Y\n"
            "exception:CH unknown child:Z\n"
            "exception:CH unknown child:W\n");
  // The empty N and NUM that follow the filled ones leave "kept" and 7 in place.
  ASSERT_EQ(c->channelMap.count(2), 1u);
  const ChannelNode& ch = *c->channelMap.at(2);
  // AF 1 reversed is 0x01000000.
  EXPECT_EQ(ch.af, 0x01000000u);
  EXPECT_EQ(ch.name, "kept");
  EXPECT_EQ(ch.number, 7u);
}

// Element and attribute names are the server's text, and the diagnostic
// lines print them on the terminal (qem-chlist's standard error, the
// player's standard output). XML names may hold C1 controls written as
// UTF-8 (U+009B is CSI: "\xC2\x9B" "2J" clears the screen where the terminal
// takes C1 controls); they must come out escaped, as qem-chlist escapes the
// names it lists.
TEST(ChlistParse, DiagnosticLinesCarryNoControlCharactersOfTheServer) {
  auto c = offlineClient();
  // The bytes sit in a CH attribute name, in a CH child name and in a top-level element name, so
  // each of the three kinds of report is reached.
  Parsed p = parse(*c, wrap("<CH FCHID=\"4096\" A\xC2\x9B" "1m=\"v\"><X\xC2\x9B" "2J/></CH><Z\xC2\x9D" "0/>"));
  ASSERT_EQ(p.rc, 0);
  // Only the absence of the raw two-byte sequence is checked, not the form it is escaped to.
  EXPECT_EQ(std::string::npos, p.out.find("\xC2\x9B")) << p.out;
}
