// The certificate a mail server shows, fetched for a person to judge before trusting it: the
// same fingerprint the openssl tool prints for it, whether TLS starts at once or after STARTTLS.
#include "platform/uPeerCertificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/uErrors.h"
#include "tests/support/Loopback.h"
#include "tests/support/SmtpServers.h"

namespace tavik {
namespace {

using test::TAioSmtpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PeerCertificate, FetchedWithoutTrustingIt) {
  const test::TTestCerts certs;
  for (const bool startTls : {false, true}) {
    SCOPED_TRACE(startTls ? "STARTTLS" : "TLS from the first byte");
    TAioSmtpServer::TTls tls;
    tls.mode = startTls ? TAioSmtpServer::TTls::StartTls : TAioSmtpServer::TTls::Implicit;
    tls.cert = certs.selfPem;
    tls.key = certs.selfKey;
    TAioSmtpServer server(std::nullopt, tls);
    server.Start();
    const TPeerCertificate got = FetchPeerCertificate("127.0.0.1", server.Port(), startTls, 5000);
    EXPECT_EQ(got.fingerprint, certs.selfFingerprint);
    EXPECT_EQ(got.subject, "CN = localhost");
  }
}

TEST(PeerCertificate, NoServerIsAnError) {
  const int port = test::ClosedLoopbackPort();
  try {
    FetchPeerCertificate("127.0.0.1", port, false, 2000);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_THAT(e.what(), StartsWith("Cannot connect to 127.0.0.1 on port " + std::to_string(port) + ": "));
  }
}

// A server that greets but never offers STARTTLS leaves no certificate to show.
TEST(PeerCertificate, StartTlsRefusedIsAnError) {
  test::TScriptedSmtpServer server({"220 ready", "250 hello", "502 not here"});
  server.Start();
  try {
    FetchPeerCertificate("127.0.0.1", server.Port(), true, 2000);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_THAT(e.what(), HasSubstr("refused STARTTLS"));
  }
}

}  // namespace
}  // namespace tavik
