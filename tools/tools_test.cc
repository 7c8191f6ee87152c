// The tools' behaviour: command lines, what is sent, what is printed, the explanations of
// refusals and the exit status, against a stand-in server on a socket of the test's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_args.h"
#include "client_cli.h"
#include "client_request.h"
#include "refusal_help.h"
#include "reply_view.h"
#include "sim_cli.h"
#include "tools_test_support.h"

namespace tavik::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using OneShotServer = StandInDaemon;

// What one run of a tool leaves behind: its exit status and the text of its two output streams.
struct Ran {
  int status;
  std::string out, err;
};

// Runs the client inside the test process with string streams for output. `terminal` takes the
// place of the isatty answer that main passes, so both the table and the JSON output can be tested
// without a terminal.
Ran client(const std::vector<std::string>& args, const std::string& socket, bool terminal = false) {
  std::ostringstream out, err;
  int status = runClient(args, socket, {out, err, terminal});
  return {status, out.str(), err.str()};
}

// `input` plays standard input, which the simulator tool reads only for "attach -"; the other
// commands can leave it empty.
Ran sim(const std::vector<std::string>& args, const std::string& socket,
        const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = runSim(args, socket, in, out, err);
  return {status, out.str(), err.str()};
}

// Each command line is compared with the whole request, so a field too many fails as surely as a
// missing one. The cases with options check that those never leak into the request.
TEST(ClientArgs, BuildTheRequestFromOpAndFields) {
  struct Case {
    std::vector<std::string> args;
    Json request;
  };
  const Case cases[] = {
      {{"list"}, {{"v", 1}, {"op", "list"}}},
      {{"capture", "vendorId=0x05ac", "productId=591", "serial=KB0001"},
       {{"v", 1},
        {"op", "capture"},
        {"vendorId", 0x05ac},
        {"productId", 591},
        {"serial", "KB0001"}}},
      // Text fields stay text even when they read as numbers.
      {{"release", "vendorId=1", "productId=2", "serial=0x12"},
       {{"v", 1}, {"op", "release"}, {"vendorId", 1}, {"productId", 2}, {"serial", "0x12"}}},
      {{"release", "vendorId=1", "productId=2", "serial=007"},
       {{"v", 1}, {"op", "release"}, {"vendorId", 1}, {"productId", 2}, {"serial", "007"}}},
      {{"captureExact", "vendorId=0XFFFF", "productId=0x0", "location=0x14100000", "owner=vm 1",
        "pid=-1"},
       {{"v", 1},
        {"op", "captureExact"},
        {"vendorId", 0xFFFF},
        {"productId", 0},
        {"location", 0x14100000},
        {"owner", "vm 1"},
        {"pid", -1}}},
      {{"vmnet.start", "id=12345678-1234-1234-1234-123456789abc", "mode=shared",
        "mac=02:00:00:00:00:01"},
       {{"v", 1},
        {"op", "vmnet.start"},
        {"id", "12345678-1234-1234-1234-123456789abc"},
        {"mode", "shared"},
        {"mac", "02:00:00:00:00:01"}}},
      // Other fields: a 0x-number, a JSON value, or text; the envelope can be overridden.
      {{"list", "v=3", "flag=true", "mask=0x10", "note=hello"},
       {{"v", 3}, {"op", "list"}, {"flag", true}, {"mask", 16}, {"note", "hello"}}},
      {{"--socket", "/tmp/x", "--json", "list"}, {{"v", 1}, {"op", "list"}}},
      {{"list", "--raw"}, {{"v", 1}, {"op", "list"}}},
      {{R"({"v": 1, "op": "vmnet.list"})"}, {{"v", 1}, {"op", "vmnet.list"}}},
      {{"--", "list"}, {{"v", 1}, {"op", "list"}}},
  };
  for (const auto& c : cases) {
    ClientParse p = parseClientArgs(c.args, "/default");
    // The label takes args[0], so every case in this table needs at least one argument.
    EXPECT_EQ(p.error, "") << c.args[0];
    EXPECT_EQ(p.command.request, c.request) << c.args[0];
  }
}

// The expected errors are substrings, so a case may give only the part of the message that matters
// to it.
TEST(ClientArgs, TellUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The number cases each break a different way: no digits after 0x, a bad digit after a good one
  // (0x1g), and 0x10000000000000000, which is 2^64 and so one more than 64 bits can hold.
  const Case cases[] = {
      {{}, "no request"},
      {{"--json"}, "no request"},
      {{"capture", "vendorId=abc"}, "vendorId: not a number (decimal or 0x-hexadecimal): abc"},
      {{"capture", "vendorId=0x"}, "vendorId: not a number"},
      {{"capture", "location=0x1g"}, "location: not a number"},
      {{"capture", "pid=0x10000000000000000"}, "pid: not a number"},
      {{"capture", "vendorId"}, "not a FIELD=VALUE: vendorId"},
      {{"capture", "=5"}, "not a FIELD=VALUE: =5"},
      {{"--bogus", "list"}, "unknown option --bogus"},
      {{"list", "--socket"}, "--socket needs a path"},
      {{"[1, 2]"}, "not a JSON object"},
      {{"{\"op\": "}, "not a JSON object"},
      {{R"({"v": 1})", "op=list"}, "a JSON request stands alone"},
      // After "--" a word that begins with '-' is the op, not an option.
      {{"--", "-odd"}, "unknown op '-odd'"},
  };
  for (const auto& c : cases) {
    // The first case has no arguments at all, so the label cannot take args[0] unguarded.
    EXPECT_THAT(parseClientArgs(c.args, "/default").error, HasSubstr(c.error))
        << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

// The path given as an argument wins over the default in each spelling: -s PATH, --socket=PATH,
// and, in the table of requests above, --socket PATH. The last two lines check the view options,
// for which the socket does not matter.
TEST(ClientArgs, SocketComesFromTheOptionElseTheDefault) {
  EXPECT_EQ(parseClientArgs({"list"}, "/env.sock").command.socketPath, "/env.sock");
  EXPECT_EQ(parseClientArgs({"-s", "/a", "list"}, "/env.sock").command.socketPath, "/a");
  EXPECT_EQ(parseClientArgs({"--socket=/b", "list"}, "/env.sock").command.socketPath, "/b");
  EXPECT_EQ(parseClientArgs({"--raw", "list"}, "").command.view, ReplyView::kRaw);
  EXPECT_EQ(parseClientArgs({"--json", "list"}, "").command.view, ReplyView::kJson);
}

TEST(ClientHelp, ListsEveryOpWithItsFieldsAndExitsZeroWithoutConnecting) {
  for (const char* flag : {"-h", "--help"}) {
    // Nothing listens at this path, so an attempt to connect would show up as status 2 and a
    // message on standard error.
    Ran r = client({flag}, "/nonexistent/socket");
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    // The blank after "capture", "release" and "handoff" keeps their "Exact" forms from matching
    // in their place. The line break and two blanks put before each op below tie the match to the
    // start of a help line.
    for (const char* op : {"list", "devices", "capture ", "captureExact", "release ",
                           "releaseExact", "handoff ", "handoffExact", "vmnet.interfaces",
                           "vmnet.list", "vmnet.start", "vmnet.stop", "vmnet.attach"}) {
      EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + op)) << op;
    }
    EXPECT_THAT(r.out, HasSubstr("vendorId productId [serial] location owner pid"));
    EXPECT_THAT(r.out, HasSubstr("id mode mac [interface]"));
    EXPECT_THAT(r.out, HasSubstr("exit status:"));
  }
  // Help wins over whatever else the line holds.
  EXPECT_EQ(client({"capture", "-h"}, "/nonexistent/socket").status, 0);
}

// Status 0 needs "ok" to be the JSON value true. An object with anything else there, even the text
// "yes", gives 1, while a reply that is not an object, or no reply at all, gives 2.
TEST(ClientRun, ExitStatusFollowsTheReply) {
  struct Case {
    std::string answer;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"{\"ok\":true}\n", 0, ""},
      {"{\"ok\":false,\"error\":\"bad ids\"}\n", 1, ""},
      {"{\"ok\":\"yes\"}\n", 1, ""},
      {"[1,2]\n", 2, "not a JSON object"},
      {"garbage\n", 2, "not a JSON object: garbage"},
      {"", 2, "no reply from "},
  };
  for (const auto& c : cases) {
    // A new directory for each case gives each server a socket path that is not yet taken.
    TempDir dir;
    OneShotServer server(dir / "d.sock", c.answer);
    ASSERT_TRUE(server.listening());
    Ran r = client({"capture", "vendorId=0x05ac", "productId=0x24f"}, dir / "d.sock");
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.answer;
    // The request is the same whatever the answer will be. The hexadecimal arguments arrive as
    // decimal numbers, 0x05ac as 1452 and 0x24f as 591, and the keys are in alphabetical order.
    EXPECT_EQ(server.received(),
              "{\"op\":\"capture\",\"productId\":591,\"v\":1,\"vendorId\":1452}\n");
  }
}

// A mistyped op is the client's usage error, said before anything is sent, rather than the
// daemon's "bad ids" for an op it does not know. A JSON object given whole goes as it is.
TEST(ClientRun, AnUnknownOpIsAUsageErrorNamingItAndTheOps) {
  TempDir dir;
  // The wrong names sit close to real ones: some differ only in case, and "device" and "vmnet."
  // are beginnings of real ops. The lookup must therefore compare the whole name, case included.
  for (std::string op : {"lsit", "List", "vmnet.List", "Capture", "vmnet.", "device"}) {
    Ran r = client({op, "vendorId=1", "productId=2"}, dir / "none.sock");
    EXPECT_EQ(r.status, 2) << op;
    EXPECT_THAT(r.err,
                HasSubstr("tavik-client: unknown op '" + op +
                          "'; the ops are: list devices "
                          "capture captureExact release releaseExact handoff handoffExact "
                          "vmnet.interfaces vmnet.list vmnet.start vmnet.stop vmnet.attach\n"))
        << op;
    EXPECT_THAT(r.err, Not(HasSubstr("cannot connect"))) << op;  // nothing was sent
  }
  // Every op the client names is one it lets through.
  for (const auto& op : knownOps()) {
    // Only the op is given, so this also shows that the parse does not complain about fields left
    // out.
    EXPECT_EQ(parseClientArgs({op}, "/default").error, "") << op;
  }
  // The same misspelt op inside a JSON object does reach the server, and the status is then 1 from
  // the refusal and not 2 from a usage error.
  OneShotServer server(dir / "raw.sock", "{\"ok\":false,\"error\":\"bad ids\"}\n");
  Ran raw = client({R"({"v": 1, "op": "lsit"})"}, dir / "raw.sock");
  EXPECT_EQ(raw.status, 1);
  EXPECT_EQ(server.received(), "{\"op\":\"lsit\",\"v\":1}\n");
}

// Two different problems share status 2, and the message tells them apart. The first is found in
// the arguments and points to --help; the second comes from the connection and carries the
// system's reason.
TEST(ClientRun, UsageAndConnectionProblemsExitTwo) {
  TempDir dir;
  Ran usage = client({"capture", "vendorId=x"}, dir / "none.sock");
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("tavik-client: vendorId: not a number"));
  EXPECT_THAT(usage.err, HasSubstr("--help"));

  Ran absent = client({"list"}, dir / "none.sock");
  EXPECT_EQ(absent.status, 2);
  EXPECT_THAT(absent.err,
              HasSubstr("cannot connect to " + dir / "none.sock" + ": No such file or directory"));
  // Standard output stays empty, so a program reading the client through a pipe gets no text that
  // it could take for a reply.
  EXPECT_EQ(absent.out, "");
}

TEST(ClientRun, ListIsATableOnATerminalAndJsonOtherwise) {
  // The report mixes the states the table has to tell apart. The first device is in both
  // "captured" and "held", the second only in "captured", and the third only in "lost". The one
  // session has a null interface and drops in one direction only.
  const std::string report =
      R"({"ok":true,"captured":["1452:591:KB0001","1200:1029:"],"lost":["1:2:gone"],)"
      R"("held":["1452:591:KB0001"],"protocol":3,"managed":"legacy","peerCheck":"uid",)"
      R"("vmnet":[{"id":"0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f","mode":"shared",)"
      R"("interface":null,"mac":"02:00:00:00:00:01","socket":"/var/run/tavik-vmnet/x.sock",)"
      R"("connected":true,"toGuest":12,"toGuestDropped":3,"fromGuest":40,)"
      R"("fromGuestDropped":0,"hostArpBroadcast":0,"seconds":12.34}]})"
      "\n";
  TempDir dir;
  {
    // The block ends this server before the next one takes the same path.
    OneShotServer server(dir / "t.sock", report);
    Ran r = client({"list"}, dir / "t.sock", /*terminal=*/true);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("protocol 3, install mode legacy, peer check uid"));
    // The second column repeats the ids in hexadecimal: 1452:591 is 05ac:024f, and 1200:1029 on
    // the next line is 04b0:0405. A captured device that is missing from "held" reads as handed
    // off.
    EXPECT_THAT(r.out, HasSubstr("1452:591:KB0001  05ac:024f  captured, interfaces held\n"));
    EXPECT_THAT(r.out, HasSubstr("1200:1029:       04b0:0405  captured, handed off\n"));
    EXPECT_THAT(r.out, HasSubstr("1:2:gone         0001:0002  lost"));
    // Without --wide a count and its drops share a cell: 12 with 3 dropped is "12 +3", and 40 with
    // none dropped is a plain 40.
    EXPECT_THAT(r.out, HasSubstr("0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f  shared   "
                                 "connected  12 +3     40\n"));
    // The socket path is left out of the narrow table and appears only with --wide.
    EXPECT_THAT(r.out, Not(HasSubstr("x.sock")));
  }
  {
    // A socket file outlives the socket bound to it, and bind fails on a path that exists, so the
    // path is cleared before each new server.
    std::filesystem::remove(dir / "t.sock");
    OneShotServer server(dir / "t.sock", report);
    Ran r = client({"--wide", "list"}, dir / "t.sock", /*terminal=*/true);
    // With --wide the drops get a column of their own, the MAC address is added, and the null
    // interface is shown as "-".
    EXPECT_THAT(r.out, HasSubstr("0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f  shared  -          "
                                 "02:00:00:00:00:01  connected  12        3        40"));
    // The age of 12.34 seconds is printed with one decimal.
    EXPECT_THAT(r.out, HasSubstr("  12.3     /var/run/tavik-vmnet/x.sock\n"));
  }
  // The two ways to get JSON: output that is not a terminal, and --json on one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"--json", "list"}}) {
    std::filesystem::remove(dir / "t.sock");
    OneShotServer server(dir / "t.sock", report);
    // Only the --json case has two arguments, so it alone runs as if on a terminal; there the
    // option has to win over the table.
    bool terminal = args.size() == 2;
    Ran r = client(args, dir / "t.sock", terminal);
    auto printed = parseJson(r.out);
    ASSERT_TRUE(printed) << r.out;
    // Parsed values are compared, because the client may lay the JSON out differently from the
    // text the server sent.
    EXPECT_EQ(*printed, *parseJson(report));
  }
  std::filesystem::remove(dir / "t.sock");
  // With no sessions there is one short line and no table with headings alone.
  OneShotServer empty(dir / "t.sock", R"({"ok":true,"sessions":[]})"
                                      "\n");
  Ran r = client({"vmnet.list"}, dir / "t.sock", true);
  EXPECT_EQ(r.out, "vmnet sessions: none\n");
}

// Checks the limit of 100 columns that replyText promises when `wide` is not set. No server is
// needed, since the function works on a request and a reply already parsed.
TEST(ClientRun, TheSessionsTableFitsIn100Columns) {
  // Long but real values: a bridged session and counters of a busy day.
  Json session = {{"id", "0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F"},
                  {"mode", "bridged"},
                  {"interface", "br-lan0-uplink1"},  // the longest a Linux name may be
                  {"mac", "02:00:00:00:00:01"},
                  {"socket", "/var/run/tavik-vmnet/0F2E8C8A-5B7A-4C1D-9E0B-2A6F1C3D4E5F.sock"},
                  {"connected", true},
                  {"toGuest", 123456789},
                  {"toGuestDropped", 1234},
                  {"fromGuest", 987654321},
                  {"fromGuestDropped", 4321},
                  {"hostArpBroadcast", 7},
                  {"seconds", 86400.5}};
  // The op in the request decides the layout, so the request has to be passed along with the
  // reply.
  auto text = replyText(Json{{"v", 1}, {"op", "vmnet.list"}},
                        Json{{"ok", true}, {"sessions", Json::array({session})}});
  // An ASSERT and not an EXPECT, because the text is dereferenced right after.
  ASSERT_TRUE(text);
  std::istringstream lines(*text);
  // size() counts bytes, which equals columns here because the cells are plain ASCII.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
  // Large counts are rounded, not cut: 987654321 becomes 988M and 123456789 becomes 123M. The
  // drops of 1234 and 4321 are short enough to stay in full.
  EXPECT_THAT(*text, HasSubstr("  br-lan0-uplink1  connected  123M +1234  988M +4321\n"));
}

// For most of these ops the reply says little more than "ok", so the device or session named in
// the line has to come from the request.
TEST(ClientRun, OnATerminalASuccessIsOneLineAndAFailureGoesToStandardError) {
  const std::string key = "serial=KB0001";
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string out;
  };
  // Ids given in hexadecimal are printed in decimal. A request without a serial keeps the last
  // colon, as in "1200:1029:". Stopping a session that is not there reports "no session A", yet it
  // is still a success with status 0.
  const Case cases[] = {
      {{"capture", "vendorId=0x05ac", "productId=0x024f", key},
       R"({"ok":true})",
       "captured 1452:591:KB0001\n"},
      {{"capture", "vendorId=1452", "productId=591", key},
       R"({"already":true,"ok":true})",
       "already captured 1452:591:KB0001\n"},
      {{"captureExact", "vendorId=1200", "productId=1029", "location=1", "owner=vm", "pid=2"},
       R"({"ok":true})",
       "captured 1200:1029:\n"},
      {{"release", "vendorId=1452", "productId=591", key},
       R"({"ok":true})",
       "released 1452:591:KB0001\n"},
      {{"handoffExact", "vendorId=1452", "productId=591", key, "owner=vm"},
       R"({"ok":true})",
       "handed off 1452:591:KB0001\n"},
      {{"vmnet.start", "id=A", "mode=shared", "mac=02:00:00:00:00:01"},
       R"({"ok":true,"socket":"/var/run/tavik-vmnet/A.sock","maxPacket":1514,"mtu":1500})",
       "started A: the engine connects to /var/run/tavik-vmnet/A.sock (max packet 1514, mtu "
       "1500)\n"},
      {{"vmnet.stop", "id=A"}, R"({"ok":true,"stopped":1})", "stopped A\n"},
      {{"vmnet.stop", "id=A"}, R"({"ok":true,"stopped":0})", "no session A\n"},
      {{"vmnet.interfaces"},
       R"({"ok":true,"interfaces":[{"name":"br0","display":"br0","type":"Bridge"}]})",
       "bridgeable interfaces\n  NAME  TYPE    DISPLAY\n  br0   Bridge  br0\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The line break ends the reply, as in the answers of the other tests.
    OneShotServer server(dir / "s.sock", c.answer + "\n");
    Ran r = client(c.args, dir / "s.sock", /*terminal=*/true);
    EXPECT_EQ(r.status, 0) << c.answer;
    EXPECT_EQ(r.out, c.out) << c.answer;
    // A success must leave standard error empty, so that any text there means trouble.
    EXPECT_EQ(r.err, "") << c.answer;
  }

  TempDir dir;
  // A refusal on a terminal is the other half of the rule: its message goes to standard error and
  // standard output stays empty.
  OneShotServer server(dir / "f.sock", R"({"ok":false,"error":"device not found"})"
                                       "\n");
  Ran r = client({"capture", "vendorId=1", "productId=2"}, dir / "f.sock", /*terminal=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavik-client: device not found\n");
  // Piped, the same reply stays JSON on standard output.
  std::filesystem::remove(dir / "f.sock");
  // A second server with the same answer, so that `terminal` is the only thing that differs
  // between the two runs.
  OneShotServer piped(dir / "f.sock", R"({"ok":false,"error":"device not found"})"
                                      "\n");
  Ran p = client({"capture", "vendorId=1", "productId=2"}, dir / "f.sock", /*terminal=*/false);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(parseJson(p.out), Json({{"ok", false}, {"error", "device not found"}}));
  EXPECT_EQ(p.err, "");
}

// "vmnet.attach": the reply printed as any other, the device that came with it closed (the
// daemon's end sees its last holder go) and said so; a refusal carries no such note.
TEST(ClientRun, AttachPrintsTheReplyAndClosesTheDeviceItHasNoEngineFor) {
  // A pipe plays the network device: its write end is handed over with the reply, and its read end
  // is kept to find out when the last copy of the write end is closed.
  int device[2];
  // O_CLOEXEC keeps both ends from passing to a program started from this process, where an extra
  // copy would hold the pipe open.
  ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0);
  const std::string answer =
      R"({"ok":true,"id":"A","mac":"02:00:00:00:00:01","interface":"tvk3","mtu":1500})"
      "\n";
  {
    // The block ends the server before the pipe is read below, so that no copy of the write end
    // can remain with it.
    TempDir dir;
    StandInDaemon daemon(dir / "a.sock", answer, {device[1]});
    ASSERT_TRUE(daemon.listening());
    Ran r = client({"vmnet.attach", "mode=shared", "id=A"}, dir / "a.sock", /*terminal=*/true);
    EXPECT_EQ(r.status, 0) << r.err;
    // The id is taken from what was asked, and the device name, address and mtu can be read from
    // the answer above.
    EXPECT_EQ(r.out, "attached A: device tvk3 (mac 02:00:00:00:00:01, mtu 1500)\n");
    EXPECT_THAT(r.err, HasSubstr("tavik-client has no engine to hand it to"));
    // The fields were given as mode and then id; the keys in the request are sorted all the same.
    EXPECT_EQ(daemon.received(), R"({"id":"A","mode":"shared","op":"vmnet.attach","v":1})"
                                 "\n");
  }
  // The client kept no copy: with the daemon's copy closed too, the pipe reads its end.
  ::close(device[1]);
  char byte;
  // read returns 0 only once every write end is closed. The client ran in this same process, so a
  // copy it had left open would still count, and the read would then block instead of failing.
  EXPECT_EQ(::read(device[0], &byte, 1), 0);
  ::close(device[0]);

  TempDir dir;
  // No device comes with this answer. The exact match on standard error below proves that the note
  // about the device is absent, and that the client passed the mode "nat" on without judging it.
  StandInDaemon refused(dir / "r.sock", "{\"ok\":false,\"error\":\"bad mode\"}\n");
  Ran r = client({"vmnet.attach", "mode=nat"}, dir / "r.sock", /*terminal=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavik-client: bad mode\n");
}

TEST(ClientRun, VersionPrintsTheVersionWithoutConnecting) {
  TempDir dir;
  Ran r = client({"--version"}, dir / "none.sock");
  EXPECT_EQ(r.status, 0);
  // TAVIK_VERSION has to be a macro for a string literal, because it is joined to its neighbours
  // at compile time.
  EXPECT_EQ(r.out, "tavik-client " TAVIK_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

// Each member has a wrong type somewhere: a number for the list of captured devices, a number
// inside the list of lost ones, and a session that is a plain 1 next to one with text for its
// seconds. The view must show what it can and not throw, and since "ok" is true the status is 0.
TEST(ClientRun, AReportOfTheWrongShapeStillPrints) {
  TempDir dir;
  OneShotServer server(dir / "w.sock",
                       R"({"ok":true,"captured":5,"lost":[7],"vmnet":[1,{"connected":"x",)"
                       R"("seconds":"y","id":null}]})"
                       "\n");
  Ran r = client({"list"}, dir / "w.sock", true);
  EXPECT_EQ(r.status, 0);
  // The entry 7 cannot be split into ids, so its hexadecimal column is left blank.
  EXPECT_THAT(r.out, HasSubstr("\n  7                    lost: unplugged"));
  // "connected" holds the text "x" and not the value true, so the session counts as not connected.
  EXPECT_THAT(r.out, HasSubstr("waiting"));
}

TEST(ClientRun, RawPrintsTheReplyAsItCame) {
  TempDir dir;
  // The blanks after the colons, and "ok" before "error", would not survive parsing and printing
  // again, so the exact match below shows that the text was passed through untouched. --raw does
  // this even on a terminal.
  OneShotServer server(dir / "r.sock", "{\"ok\": false, \"error\": \"not console user\"}\n");
  Ran r = client({"--raw", "list"}, dir / "r.sock", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"not console user\"}\n");
  // The explanation goes to standard error, with the daemon's user as the kernel gave it.
  EXPECT_THAT(r.err,
              HasSubstr("refused: the daemon serves only the user logged in at the console"));
  // The server runs inside the test process, so the user the kernel reports for the other end of
  // the socket is the test's own.
  EXPECT_THAT(r.err, HasSubstr("runs as uid " + std::to_string(::geteuid())));
}

// Builds a refusal in the form the daemon sends it, with `error` as its reason.
Json refused(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

// explainRefusal works from the reply and a set of facts gathered beforehand, so users, daemons
// and consoles can be made up here without a socket or a login.
TEST(Explanations, NotConsoleUserSaysWhoAskedWhoIsServedAndTheWaysOut) {
  // Every text in `says` must appear in the explanation and none of those in `saysNot`; `what`
  // only labels a failure.
  struct Case {
    const char* what;
    RefusalFacts facts;
    std::vector<std::string> says;
    std::vector<std::string> saysNot;
  };
  // Facts that are not named keep their defaults. Without a consoleUid nobody is at the console,
  // and without a daemonUid the daemon's user is unknown.
  RefusalFacts rootNobody{.clientUid = 0, .daemonUid = 0, .daemonPid = 812};
  RefusalFacts userNobody{.clientUid = 4242, .daemonUid = 0, .daemonPid = 812};
  RefusalFacts otherAtConsole{
      .clientUid = 4242, .consoleUid = 4343, .daemonUid = 0, .daemonPid = 812};
  RefusalFacts rootWithConsole{.clientUid = 0, .consoleUid = 4343, .daemonUid = 0};
  // Nobody is at the console here, yet a daemon that does not run as root is expected to serve its
  // own user, uid 4343.
  RefusalFacts ownDaemonOfAnother{.clientUid = 4242, .daemonUid = 4343, .daemonPid = 9};
  RefusalFacts unknownDaemon{.clientUid = 4242};
  // Socket activation: the listening socket is systemd's, pid 1 as root.
  RefusalFacts activatedNobody{.clientUid = 4242, .daemonUid = 0, .daemonPid = 1};
  RefusalFacts activatedOther{
      .clientUid = 4242, .consoleUid = 4343, .daemonUid = 0, .daemonPid = 1};
  // Whichever the case, the client never suggests a daemon of the user's own.
  const std::vector<std::string> neverSays = {"tavik-usb-helper &", "TAVIK_USB_HELPER_SOCKET",
                                              "a daemon of your own"};
  // Where TAVIK_CONSOLE_GROUP=GROUP is forbidden, the "=GROUP" part matters: the check after the
  // loops demands the bare variable name in every explanation, so forbidding the name alone would
  // contradict it.
  const Case cases[] = {
      {"root, nobody at the console",
       rootNobody,
       {"this client runs as uid 0 (root)", "the console user: none",
        "the daemon (pid 812) runs as uid 0 (root), so by the seat0 rule it serves: nobody",
        "root is never served", "for uid 1000", "TAVIK_CONSOLE_GROUP=GROUP"},
       {"systemctl status"}},
      {"a user, nobody at the console",
       userNobody,
       {"runs as uid 4242", "so by the seat0 rule it serves: nobody", "for uid 4242",
        "TAVIK_CONSOLE_GROUP"},
       {"root is never served"}},
      {"another user at the console",
       otherAtConsole,
       {"the console user: uid 4343", "so by the seat0 rule it serves: uid 4343",
        "only uid 4343 is served (by the seat0 rule): run the client as that user"},
       {"TAVIK_CONSOLE_GROUP=GROUP", "root is never served"}},
      {"root while a user is at the console",
       rootWithConsole,
       {"root is never served: run the client as uid 4343", "setpriv --reuid=4343 --regid=4343"},
       {"TAVIK_CONSOLE_GROUP=GROUP"}},
      {"an unprivileged daemon of another user",
       ownDaemonOfAnother,
       {"runs as uid 4343, so by the seat0 rule it serves: uid 4343", "only uid 4343 is served"},
       {}},
      {"the daemon's user unknown", unknownDaemon, {"the console user: none"}, {"the daemon (pid"}},
      {"socket activation, nobody at the console",
       activatedNobody,
       {"the socket is systemd's (tavik-usb-helper.socket)",
        "so by the seat0 rule it serves: nobody", "systemctl status tavik-usb-helper",
        "TAVIK_CONSOLE_GROUP=GROUP"},
       {"pid 1", "the daemon (pid"}},
      {"socket activation, another user at the console",
       activatedOther,
       {"so by the seat0 rule it serves: uid 4343", "only uid 4343 is served",
        "systemctl status tavik-usb-helper"},
       {"pid 1"}},
  };
  for (const auto& c : cases) {
    // The error text is the same for all cases, so every difference between the explanations comes
    // from the facts.
    std::string text = explainRefusal(refused("not console user"), c.facts);
    for (const auto& s : c.says) EXPECT_THAT(text, HasSubstr(s)) << c.what;
    for (const auto& s : c.saysNot) EXPECT_THAT(text, Not(HasSubstr(s))) << c.what;
    for (const auto& s : neverSays) EXPECT_THAT(text, Not(HasSubstr(s))) << c.what;
    // Both rules are named, and where the daemon says which is in force.
    EXPECT_THAT(text, HasSubstr("the active user of seat0) or, when started with "
                                "TAVIK_CONSOLE_GROUP, the members of that group"))
        << c.what;
    EXPECT_THAT(text, HasSubstr("Its start lines say which")) << c.what;
  }
}

// The team T3AM is found only in the error text, since the facts describe the client's side. The
// explanation has to pick it out of there and put it into the command it suggests.
TEST(Explanations, UnsignedClientNamesTheTeamTheLabelAndTheFix) {
  // No clientTeam is set here, which must read as "none"; the second set has a label of another
  // team, which must be quoted as it is.
  RefusalFacts notRoot{.clientUid = 4242, .clientExecutable = "/usr/bin/tavik-client"};
  RefusalFacts root{.clientUid = 0, .clientExecutable = "/opt/c", .clientTeam = "OTHER"};
  std::string none =
      explainRefusal(refused("unsigned-client: peer is not signed by team T3AM (-67062)"), notRoot);
  EXPECT_THAT(none, HasSubstr("this daemon is signed by team T3AM"));
  EXPECT_THAT(none, HasSubstr("/usr/bin/tavik-client, team label: none (-67062"));
  EXPECT_THAT(none, HasSubstr("setfattr -n trusted.tavik.team -v T3AM /usr/bin/tavik-client"));
  std::string other =
      explainRefusal(refused("unsigned-client: peer is not signed by team T3AM (-67050)"), root);
  EXPECT_THAT(other, HasSubstr("/opt/c, team label: \"OTHER\""));
  EXPECT_THAT(other, HasSubstr("-v T3AM /opt/c"));
  // The last two refusals name no team, so the explanation has to turn on the reason instead: one
  // must mention Linux 6.5, the other the executable that could not be opened.
  EXPECT_THAT(explainRefusal(refused("unsigned-client: no peer audit token"), notRoot),
              HasSubstr("Linux 6.5"));
  EXPECT_THAT(explainRefusal(refused("unsigned-client: peer code object unavailable"), notRoot),
              HasSubstr("could not open this client's executable (/usr/bin/tavik-client)"));
}

// Besides refusals that have no explanation, the list holds a success, a reply that is only a text
// and an "error" that is a number. The function has to return an empty text for these too, and not
// throw on their shape.
TEST(Explanations, OtherRepliesGetNone) {
  RefusalFacts f;
  for (const Json& reply : {refused("bad ids"), refused("protocol version"), Json{{"ok", true}},
                            Json("text"), Json{{"ok", false}, {"error", 3}}}) {
    EXPECT_EQ(explainRefusal(reply, f), "") << reply;
  }
}

TEST(SimArgs, MakeControlCommands) {
  // None of the commands in the table reads standard input, so an empty stream can be shared by
  // all of them.
  std::istringstream none;
  struct Case {
    std::vector<std::string> args;
    Json command;
  };
  // Numbers may be decimal or hexadecimal in any position: 0x10 becomes 16 and 0x32c becomes 812.
  // A JSON argument is nested under "behaviour" for change, but is the whole command for send.
  const Case cases[] = {
      {{"tree"}, {{"op", "tree"}}},
      {{"detach", "0x14100000"}, {{"op", "detach"}, {"location", 0x14100000}}},
      {{"detach", "337641472"}, {{"op", "detach"}, {"location", 337641472}}},
      {{"change", "0x10", R"({"busySeconds": 4})"},
       {{"op", "change"}, {"location", 16}, {"behaviour", {{"busySeconds", 4}}}}},
      {{"open-client", "0x10", "812", "engine"},
       {{"op", "openClient"}, {"location", 16}, {"pid", 812}, {"name", "engine"}}},
      {{"close-client", "16", "0x32c"}, {{"op", "closeClient"}, {"location", 16}, {"pid", 812}}},
      {{"terminate-interface", "16", "1"},
       {{"op", "terminateInterface"}, {"location", 16}, {"interface", 1}}},
      {{"send", R"({"op": "scriptResults", "enumeration": 5})"},
       {{"op", "scriptResults"}, {"enumeration", 5}}},
  };
  for (const auto& c : cases) {
    SimParse p = parseSimArgs(c.args, "/ctl", none);
    EXPECT_EQ(p.error, "") << c.args[0];
    // An ASSERT, because commands[0] is read next and would not exist if the parse had failed.
    ASSERT_EQ(p.commands.size(), 1u) << c.args[0];
    EXPECT_EQ(p.commands[0], c.command) << c.args[0];
  }
  // One document with two devices becomes two attach commands in the order of the list. The break
  // inside the raw string is plain white space to JSON.
  std::istringstream devices(R"({"devices": [{"vendorId": 1, "productId": 2}, {"vendorId": 3,
                                 "productId": 4}]})");
  SimParse attach = parseSimArgs({"attach", "-"}, "/ctl", devices);
  ASSERT_EQ(attach.commands.size(), 2u);
  // The parentheses around the expected value keep the preprocessor from taking the commas inside
  // the braces as separate macro arguments.
  EXPECT_EQ(attach.commands[1],
            (Json{{"op", "attach"}, {"device", {{"vendorId", 3}, {"productId", 4}}}}));
}

// The socket is part of each case because the missing socket is reported only when nothing else is
// wrong: the last case is a valid command with an empty path.
TEST(SimArgs, SayWhatIsWrong) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    std::string error;
  };
  // "-1" stands after the command, so it is treated as a location that is no unsigned number and
  // not as an unknown option.
  const Case cases[] = {
      {{"attach", dir / "missing.json"},
       "/ctl",
       dir / "missing.json" + ": No such file or directory"},
      {{"attach", "-"}, "/ctl", "standard input: not JSON"},
      {{"detach", "0xZZ"},
       "/ctl",
       "detach: LOCATION is not a number (decimal or 0x-hexadecimal): 0xZZ"},
      {{"detach", "-1"}, "/ctl", "LOCATION is not a number"},
      {{"detach"}, "/ctl", "detach: 0 argument(s), wants 1"},
      {{"open-client", "1", "2", "3", "4"}, "/ctl", "wants 2 to 3"},
      {{"change", "1", "{"}, "/ctl", "change: not JSON: {"},
      {{"frobnicate"}, "/ctl", "unknown command frobnicate"},
      {{}, "/ctl", "no command"},
      {{"--socket"}, "/ctl", "--socket needs a path"},
      {{"tree"}, "", "no control socket: start the daemon with TAVIK_SIM_USB_CONTROL"},
  };
  for (const auto& c : cases) {
    // A new stream for each case, since reading drains it; only "attach -" reads it and finds text
    // that is not JSON.
    std::istringstream in("not json");
    EXPECT_THAT(parseSimArgs(c.args, c.socket, in).error, HasSubstr(c.error));
  }
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before it is parsed.
  std::ofstream(dir / "empty.json") << "[]";
  std::istringstream in;
  EXPECT_THAT(parseSimArgs({"attach", dir / "empty.json"}, "/ctl", in).error,
              HasSubstr("no devices in it"));
  // The default path is empty here, so without the option this command would fail for want of a
  // socket.
  EXPECT_EQ(parseSimArgs({"--socket", "/other", "tree"}, "", in).socketPath, "/other");
}

// The checks take plain text, so no socket is involved. `expected` is the number of commands that
// would have been sent.
TEST(SimReplies, BadOrMissingRepliesExitTwo) {
  struct Case {
    std::string replies;
    size_t expected;
    int status;
    std::string err;
  };
  // The order of good and bad replies must not matter to the status: a false before a true still
  // gives 1, and a false after an unreadable line does not lower 2 to 1. Too many replies count as
  // a problem just as too few do.
  const Case cases[] = {
      {"{\"ok\":true}\n{\"ok\":true,\"location\":5}\n", 2, 0, ""},
      {"{\"ok\":true}\n{\"ok\":false,\"error\":\"location is taken\"}\n", 2, 1, ""},
      {"{\"ok\":false}\n{\"ok\":true}\n", 2, 1, ""},
      {"oops\n{\"ok\":false}\n", 2, 2, "reply 1 is not a JSON object with \"ok\": oops"},
      {"{\"location\":5}\n", 1, 2, "reply 1 is not a JSON object with \"ok\""},
      {"{\"ok\":1}\n", 1, 2, "not a JSON object with \"ok\""},
      {"{\"ok\":true}\n", 2, 2, "the control socket closed after 1 of 2 replies"},
      {"", 1, 2, "closed after 0 of 1 replies"},
      {"{\"ok\":true}\n{\"ok\":true}\n", 1, 2, "2 replies to 1 commands"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(checkSimReplies(c.replies, c.expected, out, err), c.status) << c.replies;
    EXPECT_THAT(err.str(), HasSubstr(c.err)) << c.replies;
    // An empty substring matches any text, so the cases that expect silence need an exact
    // comparison.
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "") << c.replies;
    }
  }
}

TEST(SimRun, UnreachableSocketAndMissingFileSayTheRealError) {
  TempDir dir;
  Ran absent = sim({"tree"}, dir / "none.sock");
  EXPECT_EQ(absent.status, 2);
  EXPECT_THAT(absent.err, HasSubstr("tavik-usb-sim: cannot connect to " + dir / "none.sock" +
                                    ": No such file or directory"));
  // The arguments were right, so the usage text would only bury the real reason.
  EXPECT_THAT(absent.err, Not(HasSubstr("usage:")));

  // Both the file and the socket are missing. The file's error is the one reported, because the
  // arguments are parsed and the file read before anything connects.
  Ran missing = sim({"attach", dir / "missing.json"}, dir / "none.sock");
  EXPECT_EQ(missing.status, 2);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // message comes first, ahead of the usage text that follows it.
  EXPECT_EQ(missing.err.rfind(
                "tavik-usb-sim: " + dir / "missing.json" + ": No such file or directory\n", 0),
            0u)
      << missing.err;

  // An empty socket path is an error for a command but not for --help, which returns before that
  // check.
  Ran help = sim({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("terminate-interface LOCATION NUMBER"));
}

TEST(SimRun, SendsEveryCommandAndChecksEveryReply) {
  TempDir dir;
  // The two answers are fixed in advance: one good reply and one line that is not JSON, for the
  // two commands that the list of devices makes.
  OneShotServer server(dir / "c.sock", "{\"ok\":true,\"location\":1}\nnot json\n");
  Ran r = sim({"attach", "-"}, dir / "c.sock",
              R"([{"vendorId": 1, "productId": 2}, {"vendorId": 3, "productId": 4}])");
  EXPECT_EQ(r.status, 2);
  // The good reply is still printed though the run ends with status 2. The blank after the colon
  // comes from the indented output; the server sent none.
  EXPECT_THAT(r.out, HasSubstr("\"location\": 1"));
  EXPECT_THAT(r.err, HasSubstr("reply 2 is not a JSON object with \"ok\": not json"));
  // Both commands went out in one exchange, each on its own line and in the order of the list, so
  // the bad second reply did not keep anything from being sent.
  EXPECT_EQ(server.received(),
            "{\"device\":{\"productId\":2,\"vendorId\":1},\"op\":\"attach\"}\n"
            "{\"device\":{\"productId\":4,\"vendorId\":3},\"op\":\"attach\"}\n");
}

}  // namespace
}  // namespace tavik::tools
