// The SMTP client against a scripted server on 127.0.0.1: the dialogue, split and odd replies,
// refusals, progress and time-outs; and the address routines it relies on.
#include "mail/VumSMTP.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "QorvLib/uQorvFiles.h"
#include "mail/VumMsg.h"
#include "platform/uErrors.h"
#include "platform/uSystem.h"
#include "tests/support/SmtpServers.h"

namespace tavik {
namespace {

using test::TScriptedSmtpServer;
using test::TSmtpReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The message of the error f raises, "no error" when it raises none.
template <class F>
std::string ErrorOf(F f) {
  // Only EQorvError is caught. Any other exception passes through, and gtest then fails the test,
  // so a wrong exception type cannot pass as the expected message.
  try {
    f();
  } catch (const EQorvError& e) {
    return e.what();
  }
  // Reached only when f returns normally. No expected message in these tests reads "no error", so
  // a missing raise shows up as a plain mismatch.
  return "no error";
}

// ---- address routines

TEST(SmtpAddresses, IsDottedAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true},    {"255.255.255.255", true},   {"256.1.1.1", false},
      {"1.2.3", false},    {"1.2.3.4.5", false}, {"mail.example.org", false}, {"1.2.3.x", false},
      {"1..3.4", false},   {"", false},          {"1.2.3.-4", false},         {" 1.2.3.4", false},
  };
  // The streamed text names the failing input in the report, since all cases share one assertion.
  for (const auto& [text, dotted] : cases) EXPECT_EQ(IsDottedAddress(text), dotted) << text;
}

TEST(SmtpAddresses, ExtractAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"Ann\" <ann@x.org>", "ann@x.org"},
      {"  bob@y.org  ", "bob@y.org"},
      {"carl@z.org (Carl (the boss)", "carl@z.org"},  // a "(" with a ")" after it goes through that ")"
      {"(note) Dee <dee@w.org> (more)", "dee@w.org"},
      {"a)b(c@x.org", "a)b(c@x.org"},  // ")" before "(" is no comment
      {">odd@x.org<", ""},
      {"<only@x.org", "<only@x.org"},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(ExtractAddress(text), address) << text;
}

TEST(SmtpAddresses, RemoveCharAndRemoveQuoted) {
  // Every occurrence is dropped, inside the text as well as at its ends.
  EXPECT_EQ(RemoveChar(" a b  c ", ' '), "abc");
  // A quoted span goes together with both its quote characters, once per pair.
  EXPECT_EQ(RemoveQuoted("\"Ann\"<a@x>,\"Bob\"<b@y>", '"'), "<a@x>,<b@y>");
  // An unpaired quote loses only the quote character itself; the text after it stays.
  EXPECT_EQ(RemoveQuoted("x\"unpaired", '"'), "xunpaired");
  // Blanks, tabs, CR and LF alone reduce to an empty string.
  EXPECT_EQ(RemoveQuoted(" \t\r\n ", '"'), "");
}

TEST(SmtpAddresses, ParseAddressListLowersAndStripsRecipients) {
  // The comma inside the quoted name does not split the list. Each address is lower-cased and
  // loses its inner spaces ("b o b" becomes "bob").
  EXPECT_THAT(ParseAddressList("\"Smith, Ann\" <Ann.Smith@Example.ORG>,<b o b@Y.org>"),
              ElementsAre("ann.smith@example.org", "bob@y.org"));
  EXPECT_THAT(ParseAddressList("   "), ElementsAre());
  // A trailing comma yields a last, empty entry rather than being dropped.
  EXPECT_THAT(ParseAddressList("a@x,"), ElementsAre("a@x", ""));
}

// ---- the dialogue

// What a client told its handlers, in order.
struct TEventLog {
  // Handler names in call order; the tests compare whole sequences, so an extra or missing event
  // fails them.
  std::vector<std::string> events;
  std::vector<int> progress;
  std::vector<std::string> received;
  // Sender, code and text of the most recent OnError only; each error overwrites the one before,
  // and -1 means none was reported.
  void* errorSender = nullptr;
  int errorCode = -1;
  std::string errorText;

  // Each lambda captures this, so the log must outlive every call on the client that can fire a
  // handler.
  void Attach(TVumSMTP& smtp) {
    smtp.OnLookup = [this](void*, TClientSocket&) { events.push_back("lookup"); };
    smtp.OnConnecting = [this](void*, TClientSocket&) { events.push_back("connecting"); };
    smtp.OnConnect = [this](void*) { events.push_back("connect"); };
    smtp.OnQuit = [this](void*) { events.push_back("quit"); };
    smtp.OnBeforeSend = [this](void*) { events.push_back("before"); };
    smtp.OnAfterSend = [this](void*) { events.push_back("after"); };
    // The uint16_t percent is widened into int, so expectations can be written as plain int lists.
    smtp.OnSendProgress = [this](void*, uint16_t p) { progress.push_back(p); };
    smtp.OnReceiveTextFromSocket = [this](void*, const std::string& s) { received.push_back(s); };
    // Kept apart from events, so a test can tell whether the client or its socket reported the
    // fault.
    smtp.OnError = [this](void* sender, int code, const std::string& msg) {
      events.push_back("error");
      errorSender = sender;
      errorCode = code;
      errorText = msg;
    };
  }
};

// Starts the server and points the client at it, its events going to log.
void Aim(TVumSMTP& smtp, TScriptedSmtpServer& server, TEventLog& log, int timeoutMs = 2000) {
  server.Start();
  smtp.Host = "127.0.0.1";
  // Port is a text field, so the server's number is converted; text that is not a number falls
  // back to 25, as PortAndAddressGivenToTheSocket shows.
  smtp.Port = std::to_string(server.Port());
  // In milliseconds; 2000 unless a test asks for a shorter wait so that failing cases end quickly.
  smtp.OperationTimeout = timeoutMs;
  log.Attach(smtp);
}

// Each test picks its own server script through Serve. smtp and log are ready before that, so a
// test can call the client before any server exists (see LoginMisuse).
class SmtpSession : public ::testing::Test {
 protected:
  // Replaces any earlier server and attaches the log again, so it is meant to be called once per
  // test.
  void Serve(std::vector<TSmtpReply> script) {
    server = std::make_unique<TScriptedSmtpServer>(std::move(script));
    Aim(smtp, *server, log);
  }
  // The commands the server saw, each one a line.
  std::vector<std::string> Commands() const { return server->Commands(); }

  // Declared first, so it is destroyed last, after the client that talks to it.
  std::unique_ptr<TScriptedSmtpServer> server;
  TVumSMTP smtp;
  TEventLog log;
};

// The replies of one transaction that goes through.
std::vector<TSmtpReply> Transaction(int recipients) {
  std::vector<TSmtpReply> r = {"250 sender ok"};
  for (int i = 0; i < recipients; ++i) r.emplace_back("250 recipient ok");
  r.insert(r.end(), {"354 go ahead", "250 queued", "250 reset"});
  return r;
}

// a is taken by value, so the result is built on that copy and both inputs stay as they were.
std::vector<TSmtpReply> Join(std::vector<TSmtpReply> a, const std::vector<TSmtpReply>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SmtpSession, RepliesWrittenInPiecesAreReadWhole) {
  // Every reply of a session arrives cut up; a reader that takes each piece for a reply falls out
  // of step and refuses the good server.
  const auto lineByLine = [](std::vector<std::string> lines) { return TSmtpReply::Lines(lines, true); };
  // The code itself is split in places ("3" then "34 ...", "25" then "0 recipient"), and
  // multi-line replies arrive one line per write. A reader must gather bytes until a line whose
  // fourth character is a space.
  Serve({lineByLine({"220-mail.test welcomes you", "220-second line", "220 ready"}),
         lineByLine({"250-mail.test", "250-SIZE 1000", "250-AUTH PLAIN", "250 AUTH LOGIN"}),
         TSmtpReply::Pieces({"3", "34 VXNlcm5hbWU6\r\n"}), TSmtpReply::Pieces({"334 UGFzc3dvcmQ6", "\r\n"}),
         lineByLine({"235-accepted", "235 welcome"}), lineByLine({"250-sender", "250 ok"}),
         TSmtpReply::Pieces({"25", "0 recipient", " ok\r\n"}), lineByLine({"354-go", "354 ahead"}),
         lineByLine({"250-queued", "250 as 42"}), TSmtpReply::Pieces({"250 res", "et\r\n"}),
         lineByLine({"221-bye", "221 closing"})});
  // A user name or password to come makes the greeting EHLO rather than HELO, which is what lets
  // the AUTH offers be read.
  smtp.UserId = "user";
  smtp.UserPasswd = "pass";

  ASSERT_TRUE(smtp.Connect()) << smtp.ReplyCode() << " " << smtp.ReplyText();
  EXPECT_EQ(smtp.ReplyCode(), "250");
  // The whole multi-line EHLO reply stays in ReplyText with its CRLFs, and the offers are found in
  // its separate lines.
  EXPECT_THAT(smtp.ReplyText(), HasSubstr("250 AUTH LOGIN\r\n"));  // the EHLO reply kept whole
  EXPECT_TRUE(smtp.AuthLoginOffered());
  EXPECT_TRUE(smtp.AuthPlainOffered());
  EXPECT_TRUE(smtp.Login());
  // The arguments are the sender, an original recipient, the bounce flag, the body lines and the
  // recipients. 1 means the transaction went through; the refusal tests below expect -2 and -5.
  EXPECT_EQ(smtp.SendEnvelope("me@x.org", "", false, {"Subject: hi", "", "body"}, {"you@y.org"}), 1);
  EXPECT_EQ(smtp.ReplyCode(), "250");
  // After a send the last reply is the one to RSET, and its text comes without the code.
  EXPECT_EQ(smtp.ReplyText(), "reset");
  smtp.Disconnect();
  EXPECT_EQ(smtp.ReplyCode(), "221");
  EXPECT_EQ(smtp.ReplyText(), "bye");  // the first line's text, the last line's code
  // The multi-line reply to DATA reaches OnReceiveTextFromSocket in one piece, not line by line.
  EXPECT_THAT(log.received, ::testing::Contains("354-go\r\n354 ahead\r\n"));
  EXPECT_THAT(Commands(), ElementsAre(HasSubstr("EHLO "), "AUTH LOGIN", "dXNlcg==", "cGFzcw==",
                                      "MAIL FROM:<me@x.org>", "RCPT TO:<you@y.org>", "DATA", "RSET", "QUIT"));
  // Each body line ends in CRLF, and one more CRLF follows the last before the terminator, as
  // DataBlocks records it.
  EXPECT_THAT(server->DataBlocks(), ElementsAre("Subject: hi\r\n\r\nbody\r\n\r\n"));
}

TEST_F(SmtpSession, RefusalInPiecesIsNotTakenForSuccess) {
  // The refusal's code is split after "55". A reader that judged the first piece would see a short
  // reply and keep the earlier 250.
  Serve(Join({"220 ready", "250 hello", "250 sender ok"},
             {TSmtpReply::Pieces({"55", "0-no such user\r\n", "550 really\r\n"})}));
  ASSERT_TRUE(smtp.Connect());
  // -2 for the refused recipient, and the second RCPT is never sent.
  EXPECT_EQ(smtp.SendEnvelope("me@x.org", "", false, {"x"}, {"a@y.org", "b@y.org"}), -2);
  EXPECT_EQ(smtp.ReplyCode(), "550");
  // The text comes from the first line of the two.
  EXPECT_EQ(smtp.ReplyText(), "no such user");
  EXPECT_THAT(Commands(), ElementsAre(HasSubstr("HELO "), "MAIL FROM:<me@x.org>", "RCPT TO:<a@y.org>"));
}

TEST_F(SmtpSession, ShortRepliesLeaveTheCodeAndMinusErrFails) {
  // A reply of four bytes or fewer changes nothing, so the step is judged by the reply before it.
  Serve(Join({"220 ready", "250 hello", "250 sender ok", TSmtpReply::Raw("55\r\n")},
             {"354 go", "250 queued", TSmtpReply::Raw("-ERR no\r\n")}));
  ASSERT_TRUE(smtp.Connect());
  // -5 for the failure at RSET; the command list shows no QUIT follows.
  EXPECT_EQ(smtp.SendEnvelope("me@x.org", "", false, {"x"}, {"a@y.org"}), -5);
  EXPECT_EQ(smtp.ReplyCode(), "-ERR");
  EXPECT_TRUE(smtp.Failed());
  EXPECT_THAT(Commands(),
              ElementsAre(HasSubstr("HELO "), "MAIL FROM:<me@x.org>", "RCPT TO:<a@y.org>", "DATA", "RSET"));
}

TEST_F(SmtpSession, GreetingNameAndHeloOrEhlo) {
  const std::string machine = HostComputerName();
  // The expected commands below are built from this name, so one that already has dots or is an
  // address would make them wrong.
  if (machine.empty() || machine.find('.') != std::string::npos || IsDottedAddress(machine))
    GTEST_SKIP() << "needs a machine name without dots, this one is '" << machine << "'";
  struct TCase {
    const char* host;
    const char* domain;
    const char* user;
    const char* password;
    std::string command;
  };
  // The domain is appended only when the host is a name. "localhost" with no domain adds
  // ".localhost", while a dotted host gets the bare machine name even with a domain set. A user or
  // a password alone chooses EHLO.
  const TCase cases[] = {
      {"127.0.0.1", "", "", "", "HELO " + machine},
      {"localhost", "", "", "", "HELO " + machine + ".localhost"},
      {"localhost", "corp.test", "u", "", "EHLO " + machine + ".corp.test"},
      {"127.0.0.1", "corp.test", "", "p", "EHLO " + machine},
  };
  for (const TCase& c : cases) {
    // The script ends with the reply to the greeting command, so exactly one command is expected
    // before the check below.
    TScriptedSmtpServer server({"220 ready", "250 hello"});
    TVumSMTP smtp;
    TEventLog events;
    Aim(smtp, server, events);
    smtp.Host = c.host;
    smtp.LocalDomainName = c.domain;
    smtp.UserId = c.user;
    smtp.UserPasswd = c.password;
    EXPECT_TRUE(smtp.Connect()) << c.host;
    EXPECT_EQ(smtp.LocalAddr(), "127.0.0.1");
    // The socket's host name and the computer's name may differ in case (Windows gives the latter
    // in capitals), as names on the network may.
    const auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 1u) << c.host << " " << c.domain;
    // SameText compares without regard to case, for the reason given above.
    EXPECT_TRUE(SameText(commands[0], c.command)) << commands[0] << " for " << c.host << " " << c.domain;
  }
}

TEST_F(SmtpSession, GreetingOrHeloRefusedEndsWithQuit) {
  // Both refusals come straight in the greeting, so no HELO is ever sent.
  for (const char* refusal : {"554 go away", "421 busy"}) {
    TScriptedSmtpServer server({refusal, "221 bye"});
    TVumSMTP smtp;
    TEventLog events;
    Aim(smtp, server, events, 1000);
    EXPECT_FALSE(smtp.Connect()) << refusal;
    EXPECT_FALSE(smtp.IsConnected());
    EXPECT_THAT(server.Commands(), ElementsAre("QUIT")) << refusal;
    // "connect" still fires because the TCP link was made. A refused greeting reports no OnError;
    // it only sends QUIT.
    EXPECT_THAT(events.events, ElementsAre("lookup", "connecting", "connect", "quit")) << refusal;
  }
  // Here the greeting is accepted and the reply to HELO is refused; QUIT follows all the same.
  Serve({"220 ready", "502 not here", "221 bye"});
  EXPECT_FALSE(smtp.Connect());
  EXPECT_THAT(Commands(), ElementsAre(HasSubstr("HELO "), "QUIT"));
}

TEST_F(SmtpSession, PortAndAddressGivenToTheSocket) {
  struct TCase {
    const char* host;
    const char* port;
    const char* address;  // what the socket connects to without lookup
    const char* name;     // what it looks up
    int socketPort;
  };
  const TCase cases[] = {
      {"10.1.2.3", "abc", "10.1.2.3", "", 25},
      {"010.001.2.3", "2525", "10.1.2.3", "", 2525},
      {"1.2.3.4.5", "", "", "1.2.3.4.5", 25},
      {"mailhost", "587", "", "mailhost", 587},
  };
  for (const TCase& c : cases) {
    TVumSMTP smtp;
    smtp.Host = c.host;
    smtp.Port = c.port;
    // Looked at, then stopped before anything goes on the network.
    smtp.OnLookup = [&](void*, TClientSocket& s) {
      EXPECT_EQ(s.Address(), c.address) << c.host;
      EXPECT_EQ(s.Host(), c.name) << c.host;
      EXPECT_EQ(s.Port(), c.socketPort) << c.host;
      // Throwing from the handler stops the connect before any packet is sent. The test expects
      // Connect to turn that into false and Failed, not to let it through.
      throw EQorvError("stop here");
    };
    EXPECT_FALSE(smtp.Connect());
    EXPECT_TRUE(smtp.Failed());
  }
}

TEST_F(SmtpSession, ConnectFailuresReturnFalse) {
  // A port that was just free, so nothing listens there.
  int port = 0;
  {
    // The probe's listener is closed when the block ends, leaving its port with nothing behind it.
    TScriptedSmtpServer probe({});
    probe.Start();
    port = probe.Port();
  }
  // A refused port, a name under the reserved .invalid domain that never resolves, and an empty
  // host each have to end in false.
  for (const char* host : {"127.0.0.1", "no-such-host.invalid", ""}) {
    TVumSMTP smtp;
    TEventLog events;
    events.Attach(smtp);
    smtp.Host = host;
    smtp.Port = std::to_string(port);
    smtp.OperationTimeout = 1000;
    EXPECT_FALSE(smtp.Connect()) << host;
    EXPECT_TRUE(smtp.Failed()) << host;
    EXPECT_FALSE(smtp.IsConnected()) << host;
  }
}

TEST_F(SmtpSession, SilentServerTimesOut) {
  // The server accepts and never greets. Should the client wait for ever, a watchdog ends the
  // connection after a long while, which the test then reports.
  Serve({TSmtpReply::Silence()});
  // Overrides the 2000 ms that Aim set, so the expected time-out comes well before the watchdog.
  smtp.OperationTimeout = 1000;
  std::atomic<bool> done{false}, watchdogFired{false};
  std::thread watchdog([&] {
    // 200 checks of 50 ms give the client about 10 seconds before the watchdog steps in.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      watchdogFired = true;
      // Stopping the server ends the connection, so a hung Connect returns and the test can report
      // the hang instead of blocking.
      server->Stop();
    }
  });
  const bool connected = smtp.Connect();
  done = true;
  watchdog.join();
  EXPECT_FALSE(watchdogFired);
  EXPECT_FALSE(connected);
  EXPECT_FALSE(smtp.IsConnected());
  EXPECT_TRUE(smtp.Failed());
  // The time-out is reported by the socket, unlike a refusal, which the client reports itself (see
  // RefusedRecipientStopsTheMessage).
  EXPECT_EQ(log.errorSender, &smtp.Socket());  // the time-out is a socket failure
  EXPECT_THAT(log.events, ElementsAre("lookup", "connecting", "connect", "quit", "error"));
}

TEST_F(SmtpSession, ServerFallingSilentOrBabblingMidSessionRaises) {
  struct TCase {
    TSmtpReply reply;
    std::string error;
  };
  // In the system's own numbering and words ("Connection timed out (110)" on Linux).
  const auto recvError = [](int code) { return SocketErrorText(SysErrorMessage(code), code, "recv"); };
  const TCase cases[] = {
      {TSmtpReply::Silence(), recvError(SocketTimedOutCode())},
      {TSmtpReply::Raw([] {
         std::string endless;
         while (endless.size() <= TVumSMTP::MaxReplySize) endless += "250-and more\r\n";
         return endless;
       }()),
       recvError(SocketTooLongCode())},
  };
  for (const TCase& c : cases) {
    // The faulty reply answers MAIL FROM, the first command after Connect.
    TScriptedSmtpServer server({"220 ready", "250 hello", c.reply});
    TVumSMTP smtp;
    TEventLog events;
    Aim(smtp, server, events, 1000);
    ASSERT_TRUE(smtp.Connect());
    TVumMsg msg;
    msg.SetFrom("me@x.org");
    msg.SetSendTo("you@y.org");
    msg.Text() = {"hello"};
    // Unlike Connect, SendMessage lets the socket error through, and the test expects its exact
    // text.
    try {
      smtp.SendMessage(msg);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(smtp.IsConnected());
    EXPECT_TRUE(smtp.Failed());
    // No "after" here: the raise leaves SendMessage before that handler, whereas a refused
    // recipient still gets one.
    EXPECT_THAT(events.events, ElementsAre("lookup", "connecting", "connect", "before", "quit", "error"));
  }
}

// ---- authentication

TEST_F(SmtpSession, LoginTriesLoginThenPlain) {
  struct TCase {
    const char* name;
    std::vector<TSmtpReply> replies;  // after the greeting
    bool result;
    bool connected;
    std::vector<std::string> commands;  // after EHLO
  };
  const std::string plain = "AUTH PLAIN AHVzZXIAcGFzcw==";  // zero, "user", zero, "pass"
  // LOGIN is tried first when offered. A refused password or a 504 to AUTH LOGIN falls back to
  // PLAIN. A refused user name or any -ERR closes the session, and with nothing offered no command
  // is sent and the result is false.
  const TCase cases[] = {
      {"both offered, LOGIN works",
       {"250 AUTH LOGIN PLAIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"},
       true,
       true,
       {"AUTH LOGIN", "dXNlcg==", "cGFzcw=="}},
      {"password refused, PLAIN next",
       {"250 AUTH LOGIN PLAIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 no", "235 ok"},
       true,
       true,
       {"AUTH LOGIN", "dXNlcg==", "cGFzcw==", plain}},
      {"LOGIN not understood, PLAIN next",
       {"250 AUTH LOGIN PLAIN", "504 what", "235 ok"},
       true,
       true,
       {"AUTH LOGIN", plain}},
      {"only PLAIN", {"250 AUTH PLAIN", "235 ok"}, true, true, {plain}},
      {"PLAIN refused", {"250 AUTH PLAIN", "535 no"}, false, true, {plain}},
      {"-ERR ends the session", {"250 AUTH LOGIN PLAIN", "-ERR no"}, false, false, {"AUTH LOGIN"}},
      {"user name refused ends the session",
       {"250 AUTH LOGIN PLAIN", "334 VXNlcm5hbWU6", "535 who"},
       false,
       false,
       {"AUTH LOGIN", "dXNlcg=="}},
      {"nothing offered", {"250 hello"}, false, true, {}},
  };
  for (const TCase& c : cases) {
    TScriptedSmtpServer server(Join({"220 ready"}, c.replies));
    TVumSMTP smtp;
    TEventLog events;
    Aim(smtp, server, events);
    smtp.UserId = "user";
    smtp.UserPasswd = "pass";
    ASSERT_TRUE(smtp.Connect()) << c.name;
    EXPECT_EQ(smtp.Login(), c.result) << c.name;
    EXPECT_EQ(smtp.Authenticated(), c.result) << c.name;
    EXPECT_EQ(smtp.IsConnected(), c.connected) << c.name;
    std::vector<std::string> commands = server.Commands();
    ASSERT_FALSE(commands.empty());
    // The EHLO line holds the machine name, so only the commands after it are compared.
    commands.erase(commands.begin());
    EXPECT_THAT(commands, ElementsAreArray(c.commands)) << c.name;
  }
}

TEST_F(SmtpSession, LoginMisuse) {
  // Before Serve no server exists and Connect was never called, so Login must raise rather than
  // send.
  EXPECT_EQ(ErrorOf([&] { smtp.Login(); }), "Invalid Op. Not connected.");
  Serve({"220 ready", "250 AUTH LOGIN", "334 VXNlcm5hbWU6"});
  smtp.UserPasswd = "pass";  // and no user name
  ASSERT_TRUE(smtp.Connect());
  // The script's third reply asks for the user name; the empty name fails while being encoded,
  // before anything is sent for it.
  EXPECT_EQ(ErrorOf([&] { smtp.Login(); }), "Invalid Base64 String - Length:0");
}

// ---- sending

TEST_F(SmtpSession, EachRecipientListIsItsOwnTransaction) {
  // One transaction for the two To addresses, one for Cc and one for Bcc, each with its own
  // replies.
  Serve(Join(Join({"220 ready", "250 hello"}, Transaction(2)), Join(Transaction(1), Transaction(1))));
  TVumMsg msg;
  msg.SetFrom("\"Ann Smith\" <Ann.Smith@Example.ORG>");
  msg.SetSendTo("\"Bob Jones\" <Bob.Jones@Example.ORG>, Carl <CARL@z.org>");
  msg.SetCC("Dee <Dee@W.org>");
  msg.SetBCC("eve@V.org");
  msg.Subject = "Report";
  msg.Text() = {"line one", "line two"};
  ASSERT_TRUE(smtp.Connect());
  EXPECT_TRUE(smtp.SendMessage(msg));
  smtp.Disconnect();
  // The sender keeps its case in MAIL FROM while every recipient is lower-cased, as
  // ParseAddressList does.
  EXPECT_THAT(Commands(), ElementsAre(HasSubstr("HELO "), "MAIL FROM:<Ann.Smith@Example.ORG>",
                                      "RCPT TO:<bob.jones@example.org>", "RCPT TO:<carl@z.org>", "DATA",
                                      "RSET", "MAIL FROM:<Ann.Smith@Example.ORG>", "RCPT TO:<dee@w.org>",
                                      "DATA", "RSET", "MAIL FROM:<Ann.Smith@Example.ORG>",
                                      "RCPT TO:<eve@v.org>", "DATA", "RSET", "QUIT"));
  const auto blocks = server->DataBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  // All three transactions carry the very same data.
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[0], blocks[2]);
  std::string composed;
  for (const std::string& line : msg.RawMail()) composed += line + "\r\n";
  EXPECT_EQ(blocks[0], composed + "\r\n");
  // before and after fire once for the message, not once per transaction.
  EXPECT_THAT(log.events, ElementsAre("lookup", "connecting", "connect", "before", "after", "quit"));
}

// An 8-bit body goes out as it is only to a server whose EHLO reply offers 8BITMIME, announced in
// MAIL FROM; any other server (and one greeted with HELO, which learns nothing) gets it
// quoted-printable, with no byte beyond ASCII on the wire.
TEST(SmtpEightBit, BodyIsEightBitOnlyWhereTheServerOffersIt) {
  const struct {
    const char* name;
    bool ehlo;
    const char* ehloReply;
    const char* body;
    const char* mailFrom;
    const char* encoding;
    const char* bodyOnTheWire;
  } cases[] = {
      {"offered", true, "250-hello\r\n250-8BITMIME\r\n250 SIZE 1000000",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "MAIL FROM:<a@b.org> BODY=8BITMIME", "Content-Transfer-Encoding: 8Bit",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"not offered", true, "250-hello\r\n250 SIZE 1000000",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "MAIL FROM:<a@b.org>", "Content-Transfer-Encoding: quoted-printable",
       "Gr=C3=BC=C3=9F"
       "e"},
      {"greeted with HELO", false, "250 hello",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "MAIL FROM:<a@b.org>", "Content-Transfer-Encoding: quoted-printable",
       "Gr=C3=BC=C3=9F"
       "e"},
      {"ASCII body", true, "250-hello\r\n250 8BITMIME", "Gruesse", "MAIL FROM:<a@b.org>",
       "Content-Transfer-Encoding: 8Bit", "Gruesse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw because the EHLO text already has CRLFs between its lines; only the last one is added
    // here.
    TScriptedSmtpServer server(Join({"220 ready", TSmtpReply::Raw(std::string(c.ehloReply) + "\r\n")},
                                    Join(Transaction(1), {"221 bye"})));
    TVumSMTP smtp;
    TEventLog log;
    Aim(smtp, server, log);
    if (c.ehlo) smtp.UserId = "user";  // a logon to come makes the greeting EHLO
    TVumMsg msg;
    msg.SetFrom("a@b.org");
    msg.SetSendTo("c@d.org");
    msg.Subject = "s";
    msg.CharSet = "utf-8";
    msg.Text() = {c.body};
    ASSERT_TRUE(smtp.Connect());
    EXPECT_TRUE(smtp.SendMessage(msg));
    smtp.Disconnect();
    const auto commands = server.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_THAT(commands[0], StartsWith(c.ehlo ? "EHLO " : "HELO "));
    EXPECT_EQ(commands[1], c.mailFrom);
    const auto blocks = server.DataBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_THAT(blocks[0], HasSubstr(c.encoding));
    // Framing the body with CRLFs on both sides makes sure it stands as a line of its own.
    EXPECT_THAT(blocks[0], HasSubstr(std::string("\r\n") + c.bodyOnTheWire + "\r\n"));
    const bool ascii = std::all_of(blocks[0].begin(), blocks[0].end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    // The data holds a byte beyond ASCII exactly when MAIL FROM announced 8BITMIME.
    EXPECT_EQ(ascii, std::string(c.mailFrom).find("8BITMIME") == std::string::npos);
  }
}

// A server that answers the dialogue at once but reads the mail's data slowly: bytesPerTick
// every 50 ms, or, with 0, not at all once DATA is answered. Its receive buffer is small, so the
// client meets the pace at once.
class TSlowReader {
 public:
  explicit TSlowReader(size_t bytesPerTick) : perTick_(bytesPerTick) {
    listen_ = test::os::ListenLoopback(port_, 1, 64 * 1024);
    // The thread starts last, so Serve sees listen_ and port_ already set.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TSlowReader() {
    stop_ = true;
    // The listener is shut down before the join and closed only after it, so Serve never uses a
    // closed handle.
    test::os::ShutdownSock(listen_);
    thread_.join();
    test::os::CloseSock(listen_);
  }
  int Port() const { return port_; }

 private:
  // Waits for readable bytes up to 50 ms; false once the test is over or the client gone.
  bool Read(test::os::TSock fd, std::string& into, size_t most) {
    while (!stop_) {
      // Polling in 50 ms steps lets stop_ end the wait.
      if (!test::os::WaitReadable(fd, 50)) continue;
      std::string chunk(most, '\0');
      const long n = test::os::Receive(fd, chunk.data(), most);
      // Zero or less: the client closed or the receive failed.
      if (n <= 0) return false;
      into.append(chunk.data(), static_cast<size_t>(n));
      return true;
    }
    return false;
  }
  void Serve() {
    test::os::TSock fd = test::os::kNoSock;
    while (!stop_ && fd == test::os::kNoSock) fd = test::os::AcceptWithin(listen_, 50);
    if (fd == test::os::kNoSock) return;
    auto say = [fd](const char* text) { test::os::SendAll(fd, text); };
    say("220 ready\r\n");
    std::string in;
    bool inData = false;
    while (!stop_) {
      if (inData) {
        // With 0 the server never reads again, so both socket buffers fill and the client's sends
        // stall until its time-out.
        if (perTick_ == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        // A tick's worth, as far as it has come, then the pause.
        if (!Read(fd, in, perTick_)) break;
        // got starts at what is already held, leftovers included, and each further receive is
        // capped to what the tick still allows. The loop stops at the first receive that yields
        // nothing.
        for (size_t got = in.size(); got < perTick_;) {
          char chunk[65536];
          const long n = test::os::Receive(fd, chunk, std::min(sizeof chunk, perTick_ - got), true);
          if (n <= 0) break;
          in.append(chunk, static_cast<size_t>(n));
          got += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t end = in.find("\r\n.\r\n");
        if (end == std::string::npos) {
          // The terminator is five bytes, so a split across ticks leaves at most four of them in
          // the earlier part. Keeping the last four bytes is enough to find it next time.
          in.erase(0, in.size() > 4 ? in.size() - 4 : 0);
          continue;
        }
        in.erase(0, end + 5);
        inData = false;
        say("250 queued\r\n");
        continue;
      }
      const size_t nl = in.find('\n');
      if (nl == std::string::npos) {
        if (!Read(fd, in, 4096)) break;
        continue;
      }
      const std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      // The line still ends in CR, but a prefix test does not care.
      inData = line.rfind("DATA", 0) == 0;
      // Every other command is accepted at once, so only the data is slow.
      say(inData ? "354 go ahead\r\n" : line.rfind("QUIT", 0) == 0 ? "221 bye\r\n" : "250 ok\r\n");
    }
    test::os::CloseSock(fd);
  }

  size_t perTick_;
  test::os::TSock listen_ = test::os::kNoSock;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The data of a mail is bounded by progress, not as a whole: a slow link still takes a mail that
// needs many times the time-out, and a server that takes nothing for the time-out ends the send
// with a line that says so.
TEST(SmtpData, SendingIsBoundedByProgressNotAsAWhole) {
  const struct {
    const char* name;
    size_t bytesPerTick;
    size_t mailBytes;
    bool sent;
    std::string failure;
  } cases[] = {
      {"slow but steady", 512 * 1024, 16 << 20, true, ""},
      {"stops reading", 0, 16 << 20, false,
       SysErrorMessage(SocketTimedOutCode()) + " while sending the mail"},
  };
  constexpr int kTimeoutMs = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSlowReader server(c.bytesPerTick);
    TVumSMTP smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = std::to_string(server.Port());
    smtp.OperationTimeout = kTimeoutMs;
    TVumMsg msg;
    msg.SetFrom("a@b.org");
    msg.SetSendTo("c@d.org");
    msg.Subject = "s";
    // 98 characters plus CRLF make 100 bytes a line, so (16 << 20) / 100 lines come to about 16
    // MiB.
    msg.Text() = std::vector<std::string>(c.mailBytes / 100, std::string(98, 'x'));
    msg.Compose();  // composing 16 MiB is no part of the wait measured
    ASSERT_TRUE(smtp.Connect());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(smtp.SendMessage(msg), c.sent);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Empty on success; on a stall it names the system's time-out text and the step.
    EXPECT_EQ(smtp.Failure(), c.failure);
    if (c.sent) {
      // The whole took longer than one time-out, so only progress can have bounded it.
      EXPECT_GT(elapsed, std::chrono::milliseconds(kTimeoutMs));
    } else {
      // The server never reads again: a hang is the fault looked for, and a loaded machine has room.
      EXPECT_LT(elapsed, std::chrono::milliseconds(kTimeoutMs + 15000));
    }
    // Disconnecting after a failed send may raise; that is ignored so the next case still runs.
    try {
      smtp.Disconnect();
    } catch (const std::exception&) {
    }
  }
}

TEST_F(SmtpSession, RefusedRecipientStopsTheMessage) {
  // The last reply is never used: the client stops at the first refused recipient.
  Serve({"220 ready", "250 hello", "250 sender ok", "250 ok", "550 mailbox unknown", "250 unexpected"});
  TVumMsg msg;
  msg.SetFrom("me@x.org");
  msg.SetSendTo("a@y.org,b@y.org,c@y.org");
  msg.SetCC("d@y.org");
  msg.Text() = {"hello"};
  ASSERT_TRUE(smtp.Connect());
  // A refused recipient ends the whole message and the connection with it.
  EXPECT_FALSE(smtp.SendMessage(msg));
  EXPECT_FALSE(smtp.IsConnected());
  EXPECT_THAT(Commands(), ElementsAre(HasSubstr("HELO "), "MAIL FROM:<me@x.org>", "RCPT TO:<a@y.org>",
                                      "RCPT TO:<b@y.org>"));
  // This time the client, not the socket, is the sender of the error, with the numeric code and
  // the text without it.
  EXPECT_EQ(log.errorSender, &smtp);
  EXPECT_EQ(log.errorCode, 550);
  EXPECT_EQ(log.errorText, "mailbox unknown");
  EXPECT_THAT(log.events, ElementsAre("lookup", "connecting", "connect", "before", "quit", "error", "after"));
  // One progress event of 100, although no data was sent.
  EXPECT_THAT(log.progress, ElementsAre(100));
}

TEST_F(SmtpSession, BounceEnvelope) {
  Serve(Join({"220 ready", "250 hello"}, Transaction(1)));
  ASSERT_TRUE(smtp.Connect());
  // The bounce flag gives an empty reverse path. The trimmed second argument becomes ORCPT, with
  // NOTIFY=FAILURE added to the recipient.
  EXPECT_EQ(smtp.SendEnvelope("me@x.org", "  lost@z.org ", true, {"report"}, {"me@x.org"}), 1);
  EXPECT_THAT(Commands(),
              ElementsAre(HasSubstr("HELO "), "MAIL FROM:<>",
                          "RCPT TO:<me@x.org> NOTIFY=FAILURE ORCPT=rfc822;lost@z.org", "DATA", "RSET"));
}

TEST_F(SmtpSession, ProgressSteps) {
  struct TCase {
    size_t lines;
    uint16_t step;
    std::vector<int> expected;
  };
  const TCase cases[] = {
      {3, 10, {33, 67, 100, 100}},
      {200, 10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100}},
      {8, 10, {12, 25, 38, 50, 62, 75, 88, 100, 100}},  // halves go to the even neighbour
      {2, 25, {50, 100, 100}},                          // one event per line, however far it jumped
  };
  for (const TCase& c : cases) {
    TScriptedSmtpServer server(Join({"220 ready", "250 hello"}, Transaction(1)));
    TVumSMTP smtp;
    TEventLog events;
    Aim(smtp, server, events, 2000);
    smtp.SendProgressStep = c.step;
    ASSERT_TRUE(smtp.Connect());
    EXPECT_EQ(
        smtp.SendEnvelope("me@x.org", "", false, std::vector<std::string>(c.lines, "line"), {"a@y.org"}), 1);
    EXPECT_THAT(events.progress, ElementsAreArray(c.expected)) << c.lines << " lines";
    EXPECT_EQ(smtp.Percent(), 100);
  }
}

TEST_F(SmtpSession, MessageChecksAndClosedConnection) {
  Serve({"220 ready", "250 hello", "221 bye"});
  ASSERT_TRUE(smtp.Connect());
  TVumMsg msg;
  msg.SetSendTo("a@y.org");
  msg.Text() = {"x"};
  const auto errorOf = [&] { return ErrorOf([&] { smtp.SendMessage(msg); }); };
  // The sender is checked before the recipients, and both before the connection.
  EXPECT_EQ(errorOf(), "\"From\" field not specified.");
  msg.SetFrom("me@x.org");
  msg.SetSendTo("");
  EXPECT_EQ(errorOf(), "\"SendTo\" field not specified.");
  smtp.Disconnect();
  EXPECT_FALSE(smtp.IsConnected());
  msg.SetSendTo("a@y.org");
  // Only once the fields are complete does the closed connection raise.
  EXPECT_EQ(errorOf(), "Not connected. Attempting to send on socket.");
  EXPECT_THAT(Commands(), ElementsAre(HasSubstr("HELO "), "QUIT"));
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "before"), 1);  // only the last one got that far
}

}  // namespace
}  // namespace tavik
