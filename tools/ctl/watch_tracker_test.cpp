#include "tools/ctl/watch_tracker.h"

#include <gtest/gtest.h>

#include "bridge/exchange_names.h"

namespace tabbridge::ctl {
namespace {

using Kind = WatchEvent::Kind;

// The state file of a host as a look finds it; each replacement is a new inode.
HostMessage found(const std::string& browser, int pid, const std::string& message, std::uint64_t inode,
                  bool running = true) {
  HostMessage m;
  m.host.name = StateFileName{browser, pid};
  m.host.path = "/x/" + stateFileName(browser, pid);
  m.host.modified = static_cast<std::int64_t>(inode) * 1000;
  m.host.running = running;
  m.message = message;
  m.version = FileVersion{1, inode, static_cast<std::int64_t>(inode) * 1000, static_cast<std::int64_t>(message.size())};
  return m;
}

WatchEvent event(Kind kind, const std::string& browser, int pid = 0, const std::string& message = "",
                 bool clean = false) {
  WatchEvent e;
  e.kind = kind;
  e.browser = browser;
  e.pid = pid;
  e.message = message;
  e.clean = clean;
  return e;
}

WatchEvent command(const std::string& browser, bool forwarded = true) {
  WatchEvent e = event(Kind::Command, browser);
  e.forwarded = forwarded;
  return e;
}

const StateFileName a{"A", 10};

TEST(WatchTracker, AHostAppearsSendsMessagesAndEndsCleanly) {
  WatchTracker t;
  EXPECT_EQ(t.stateFile(found("A", 10, "m1", 1)),
            (std::vector{event(Kind::Host, "A", 10), event(Kind::Message, "A", 10, "m1")}));
  ASSERT_EQ(t.runningHosts().size(), 1u);
  EXPECT_EQ(t.runningHosts()[0].lastMessage, 1000);
  // A second look at the same file is no new message; a replaced one is, same bytes or not.
  EXPECT_TRUE(t.stateFile(found("A", 10, "m1", 1)).empty());
  EXPECT_EQ(t.stateFile(found("A", 10, "m1", 2)), std::vector{event(Kind::Message, "A", 10, "m1")});
  EXPECT_EQ(t.stateFile(found("A", 10, "m2", 3)), std::vector{event(Kind::Message, "A", 10, "m2")});
  // A freed inode number reused within one tick of the file clock: the bytes tell.
  EXPECT_EQ(t.stateFile(found("A", 10, "m3", 3)), std::vector{event(Kind::Message, "A", 10, "m3")});
  // The host removes its file on its way out; it is gone once its process has ended.
  EXPECT_TRUE(t.noStateFile(a).empty());
  EXPECT_EQ(t.runningHosts().size(), 1u);
  EXPECT_EQ(t.processEnded(a, std::nullopt), std::vector{event(Kind::Gone, "A", 10, "", true)});
  EXPECT_TRUE(t.runningHosts().empty());
  EXPECT_TRUE(t.knownHosts().empty());
  // Reported once only.
  EXPECT_TRUE(t.processEnded(a, std::nullopt).empty());
}

TEST(WatchTracker, AKilledHostLeavesItsFileAndItsLastMessageIsNotLost) {
  WatchTracker t;
  t.stateFile(found("A", 10, "m1", 1));
  // Its last message came in after the last look, just before it was killed.
  EXPECT_EQ(t.processEnded(a, found("A", 10, "m2", 2, false)),
            (std::vector{event(Kind::Message, "A", 10, "m2"), event(Kind::Gone, "A", 10, "", false)}));
  EXPECT_TRUE(t.runningHosts().empty());
  // The event for that last replacement, still queued, adds nothing.
  EXPECT_TRUE(t.stateFile(found("A", 10, "m2", 2, false)).empty());
  // A new host under the same pid writes over the left file.
  EXPECT_EQ(t.stateFile(found("A", 10, "n1", 3)),
            (std::vector{event(Kind::Host, "A", 10), event(Kind::Message, "A", 10, "n1")}));
  EXPECT_EQ(t.processEnded(a, found("A", 10, "n1", 3, false)), std::vector{event(Kind::Gone, "A", 10)});
  // The application cleans up the left file: nothing to say, nothing left to know.
  EXPECT_TRUE(t.noStateFile(a).empty());
  EXPECT_TRUE(t.knownHosts().empty());
}

TEST(WatchTracker, AFileLeftByAnEndedHostIsGoneWithoutEverBeingAHost) {
  WatchTracker t;
  EXPECT_EQ(t.stateFile(found("A", 10, "old", 1, false)), std::vector{event(Kind::Gone, "A", 10)});
  EXPECT_TRUE(t.runningHosts().empty());
  EXPECT_TRUE(t.stateFile(found("A", 10, "old", 1, false)).empty());
  ASSERT_EQ(t.knownHosts().size(), 1u);
}

TEST(WatchTracker, AFileRemovedByAnotherWhileTheHostRunsIsNoEnd) {
  WatchTracker t;
  t.stateFile(found("A", 10, "m1", 1));
  EXPECT_TRUE(t.noStateFile(a).empty());
  // Its next message brings the file back: a message, not a new host.
  EXPECT_EQ(t.stateFile(found("A", 10, "m2", 2)), std::vector{event(Kind::Message, "A", 10, "m2")});
  EXPECT_TRUE(t.noStateFile(a).empty());
  // The same bytes stored again, in a file that took the freed inode within one tick of
  // the file clock: still a message, since there was no file in between.
  EXPECT_EQ(t.stateFile(found("A", 10, "m2", 2)), std::vector{event(Kind::Message, "A", 10, "m2")});
  EXPECT_TRUE(t.noStateFile(a).empty());
  // It ends with no file left: nothing to clean up.
  EXPECT_EQ(t.processEnded(a, std::nullopt), std::vector{event(Kind::Gone, "A", 10, "", true)});
}

TEST(WatchTracker, CommandsReportNewBytesButNotWhatWasThereAtStart) {
  WatchTracker t;
  EXPECT_TRUE(t.commandFile("A", "c1", true).empty());
  EXPECT_TRUE(t.commandFile("A", "c1", false).empty());
  EXPECT_EQ(t.commandFile("A", "c2", false), std::vector{command("A")});
  EXPECT_TRUE(t.commandFile("A", "c2", false).empty());
  EXPECT_EQ(t.commandFile("A", "c1", false), std::vector{command("A")});
  // A command file that appears later is new.
  EXPECT_EQ(t.commandFile("B", "c1", false), std::vector{command("B")});
}

// A command file larger than watch reads is told by its digest, and held back by every
// host: far over the browsers' limit.
TEST(WatchTracker, ACommandLargerThanWatchReadsIsToldByItsDigest) {
  const FileDigest large{kCommandReadLimit + 1, 7}, other{kCommandReadLimit + 1, 8};
  WatchTracker t;
  EXPECT_TRUE(t.largeCommandFile("A", large, true).empty());
  EXPECT_EQ(t.lastCommand("A"), nullptr);
  EXPECT_TRUE(t.largeCommandFile("A", large, false).empty());
  EXPECT_EQ(t.largeCommandFile("A", other, false), std::vector{command("A", false)});
  EXPECT_EQ(t.commandFile("A", "c1", false), std::vector{command("A")});
  ASSERT_NE(t.lastCommand("A"), nullptr);
  EXPECT_EQ(*t.lastCommand("A"), "c1");
  EXPECT_EQ(t.largeCommandFile("A", other, false), std::vector{command("A", false)});
  // Bytes that happen to be empty are no digest.
  EXPECT_EQ(t.commandFile("A", "", false), std::vector{command("A")});
}

// A command is forwarded when some host of its browser sends it: its body, rewritten for
// that host, is within the browsers' limit. The rewrite can only shorten it.
TEST(WatchTracker, ACommandOverTheBrowsersLimitIsNotForwarded) {
  const std::string filler(kOutboundBodyLimit, 'x');
  // Over the limit as written; rewritten (white space gone) within it, for any host.
  const std::string padded = R"({"maxByPid":{"10":1},"f":")" + filler.substr(0, kOutboundBodyLimit - 40) + "\"}" +
                             std::string(100, ' ');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<HostMessage> running;
    bool forwarded;
  };
  const Case cases[] = {
      {"exactly the limit", "\"" + filler.substr(0, kOutboundBodyLimit - 2) + "\"", {}, true},
      {"one byte over", "\"" + filler.substr(0, kOutboundBodyLimit - 1) + "\"", {found("A", 10, "m", 1)}, false},
      {"shortened by the rewrite", padded, {found("A", 10, "m", 1)}, true},
      {"shortened for hosts to come", padded, {}, true},
      {"of another browser's hosts", "\"" + filler + "\"", {found("B", 10, "m", 1)}, false},
  };
  for (const Case& c : cases) {
    WatchTracker t;
    for (const HostMessage& host : c.running) t.stateFile(host);
    t.commandFile("A", "old", true);
    EXPECT_EQ(t.commandFile("A", c.bytes, false), std::vector{command("A", c.forwarded)}) << c.name;
  }
}

TEST(WatchTracker, OneBrowserOnly) {
  WatchTracker t(std::string("A"));
  EXPECT_TRUE(t.follows("A"));
  EXPECT_FALSE(t.follows("B"));
  EXPECT_TRUE(t.stateFile(found("B", 10, "m", 1)).empty());
  EXPECT_TRUE(t.commandFile("B", "c", false).empty());
  EXPECT_TRUE(t.knownHosts().empty());
  EXPECT_EQ(t.stateFile(found("A", 10, "m", 1)).size(), 2u);
}

TEST(WatchTracker, EventsAreCompactJsonLines) {
  struct Case {
    WatchEvent event;
    std::string line;
  };
  const Case cases[] = {
      {event(Kind::Host, "Google Chrome", 4711), R"({"event":"host","browser":"Google Chrome","pid":4711})"},
      // The message as it was written: order, repeated names, number text and spaces kept.
      {event(Kind::Message, "b", 1, R"({ "b" : [1, 2.50], "a":1,"a":2 })"),
       R"({"event":"message","browser":"b","pid":1,"message":{ "b" : [1, 2.50], "a":1,"a":2 }})"},
      // Over several lines: the white space between tokens goes, none inside strings.
      {event(Kind::Message, "b", 1, "{\n  \"t\": \"a  b\\n\\\" c\",\r\n  \"x\": [1,\n\t2]\n}\n"),
       R"({"event":"message","browser":"b","pid":1,"message":{"t":"a  b\n\" c","x":[1,2]}})"},
      // More than one value, or anything but white space after it, is no JSON text.
      {event(Kind::Message, "b", 1, "{} {}"), R"({"event":"message","browser":"b","pid":1,"message":"{} {}"})"},
      {event(Kind::Message, "b", 1, "[1]\n,"), R"({"event":"message","browser":"b","pid":1,"message":"[1]\n,"})"},
      {event(Kind::TooLarge, "b", 1), R"({"event":"tooLarge","browser":"b","pid":1})"},
      {event(Kind::Message, "b", 1, "not \"json\""), R"({"event":"message","browser":"b","pid":1,"message":"not \"json\""})"},
      {event(Kind::Message, "b", 1, ""), R"({"event":"message","browser":"b","pid":1,"message":""})"},
      {event(Kind::Gone, "b", 1, "", true), R"({"event":"gone","browser":"b","pid":1,"clean":true})"},
      {event(Kind::Gone, "b", 1, "", false), R"({"event":"gone","browser":"b","pid":1,"clean":false})"},
      {command("a\"b"), R"({"event":"command","browser":"a\"b","forwarded":true})"},
      {command("a", false), R"({"event":"command","browser":"a","forwarded":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(eventJson(c.event), c.line);
}

}  // namespace
}  // namespace tabbridge::ctl
