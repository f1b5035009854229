// The test client against a scripted peer, over TCP and TLS: the login
// proof, sequence numbers, ping, BYE before a close, and a time-out told
// apart from a close. The server tests rely on these.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The peer sends this key in field 0x0002 of its hello reply, and it checks the login proof as Md5
// of the password hash followed by exactly these bytes.
constexpr std::string_view kKey = "0123456789ABCDEF0123456789ABCDEF";

// One accepted connection of the scripted peer, plain or TLS, blocking with
// a receive time-out so that a broken client cannot hang the test.
class TPeerConnection {
 public:
  // Takes ownership of both handles. The destructor frees the SSL object before closing the socket
  // it was bound to.
  TPeerConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TPeerConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  // Loops because one recv or SSL_read may return fewer bytes than asked, for example a header
  // arriving in two pieces. A result of zero (peer closed) or below zero (error, or the receive
  // time-out set in Run) makes it return false with the buffer partly filled.
  bool ReadExact(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, p, static_cast<int>(n)) : recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Reads the fixed header, then a body whose length is the big-endian u32 at offset 13. The
  // sequence is the u32 at offset 1, type and subtype are u16s at 5 and 7, the request id is the
  // u32 at 9, and byte 0 is not read. The body string is sized with zeros and filled in place, so
  // a zero length reads nothing and succeeds.
  std::optional<TTestBex> ReadBex() {
    char h[kBexHeaderSize];
    if (!ReadExact(h, sizeof h)) return std::nullopt;
    TTestBex b{LoadU32BE(h + 1), LoadU16BE(h + 5), LoadU16BE(h + 7), LoadU32BE(h + 9),
               std::string(LoadU32BE(h + 13), '\0')};
    if (!ReadExact(b.data.data(), b.data.size())) return std::nullopt;
    return b;
  }
  // Numbers frames from out_seq_, which starts at 0 and rises by one per call. The hello reply and
  // login reply take 0 and 1, so the ping written next carries 2, which the client side checks.
  // Send results are ignored, and MSG_NOSIGNAL keeps a send on a closed socket from raising
  // SIGPIPE.
  void Write(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) {
    std::string bytes;
    AppendBex(bytes, out_seq_++, type, subtype, request_id, data);
    if (ssl_ != nullptr) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // SSL_shutdown sends the TLS close alert before the TCP shutdown. SHUT_RDWR makes the client's
  // next reads see end of stream, and the descriptor itself is closed only by the destructor.
  void Shutdown() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  SSL* ssl_;
  uint32_t out_seq_ = 0;
};

// A loopback listener that serves one connection with a script on a thread.
class TScriptedPeer {
 public:
  // The zeroed address has port 0, so the kernel picks a free loopback port, which getsockname
  // reads back. For TLS, a self-signed certificate and a key protected by "secret" go into a fresh
  // temporary directory. The same passphrase is handed to OpenSSL as callback data so that the
  // encrypted key file can be loaded.
  explicit TScriptedPeer(bool tls) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 4);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls) {
      char tmpl[] = "/tmp/korvel-peer-XXXXXX";
      dir_ = mkdtemp(tmpl);
      const std::string cert = dir_ + "/c.crt", key = dir_ + "/c.key";
      EXPECT_TRUE(MakeSelfSignedCertificate(cert, key, "secret"));
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_default_passwd_cb_userdata(ctx_, const_cast<char*>("secret"));
      EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    }
  }
  // Joins the script thread first, so the listener, the TLS context and the certificate directory
  // stay alive while the script may still use them.
  ~TScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  uint16_t Port() const { return port_; }

  // Accepts at most one connection. If none comes within 5 s, or accept fails, the thread returns
  // without a test failure, leaving the failure to show on the client side. The 5 s receive
  // time-out bounds every ReadExact. The script runs on this thread, so an ASSERT in it returns
  // only from the lambda. The connection is closed when the script returns and c is destroyed.
  void Run(std::function<void(TPeerConnection&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ADD_FAILURE() << "TLS handshake failed";
          SSL_free(ssl);
          close(fd);
          return;
        }
      }
      TPeerConnection c(fd, ssl);
      script(c);
    });
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string dir_;
  std::thread thread_;
};

// Every TEST_P below runs once over plain TCP and once over TLS (see the instantiation).
class TestClientTest : public ::testing::TestWithParam<TTransport> {};

TEST_P(TestClientTest, LogsInPongsAndSeesByeBeforeClose) {
  TScriptedPeer peer(GetParam() == TTransport::kTls);
  peer.Run([](TPeerConnection& c) {
    auto hello = c.ReadBex();
    ASSERT_TRUE(hello);
    // The client numbers its own frames from 0, so the hello is 0 and the login 1.
    EXPECT_EQ(hello->sequence, 0u);
    EXPECT_TRUE(hello->Is(kBexCommon, kCommonHello));
    EXPECT_EQ(TWtldList::Parse(hello->data).Text(0x0001), "Alice");
    c.Write(kBexCommon, kCommonHelloReply, hello->request_id, MakeWtld(0x0002, kKey));

    auto login = c.ReadBex();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->sequence, 1u);
    const TWtldList fields = TWtldList::Parse(login->data);
    // The proof uses the lower-cased name, whatever case the client types.
    EXPECT_EQ(fields.Text(0x0002), Md5(PasswordHash("alice", "pw") + std::string(kKey)));
    // Field 0x0003 carries kMaxBexDataLen as a u32. The client side reads it back from
    // reply.fields.
    c.Write(kBexCommon, kCommonLoginReply, login->request_id, MakeWtld(0x0003, DWordToBytes(kMaxBexDataLen)));

    // Request id 0 and sequence 2, because this is the third frame this peer writes.
    c.Write(kBexCommon, kCommonPing, 0, {});
    auto pong = c.ReadBex();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->Is(kBexCommon, kCommonPong));
    // The pong is the client's third frame: hello 0, login 1, pong 2.
    EXPECT_EQ(pong->sequence, 2u);

    // A deliberately wrong sequence number arrives as sent.
    auto wrong = c.ReadBex();
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->sequence, 7u);

    // The BYE carries reason 8 as a u16 in field 0x0001 and is followed at once by the shutdown,
    // so the client must read the BYE and then see the close.
    c.Write(kBexCommon, kCommonBye, 0, MakeWtld(0x0001, WordToBytes(8)));
    c.Shutdown();
  });

  // The client side runs concurrently with the script thread. The order of frames on the wire
  // keeps the two in step, since each side blocks reading what the other writes next.
  TTestClient client;
  ASSERT_TRUE(client.Connect(peer.Port(), GetParam()));
  const TReply reply = client.HelloAndLogin("Alice", "pw");
  EXPECT_TRUE(reply.Ok());
  EXPECT_TRUE(reply.bex.Is(kBexCommon, kCommonLoginReply));
  EXPECT_EQ(reply.bex.request_id, client.LastRequestId());
  EXPECT_EQ(reply.fields.U32(0x0003), kMaxBexDataLen);

  const TRecvResult ping = client.Receive();
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->Is(kBexCommon, kCommonPing));
  EXPECT_EQ(ping->sequence, 2u);
  ASSERT_TRUE(client.Pong(ping->request_id));
  // Forces sequence 7 where 3 would follow. The script's check shows the client sends the number
  // as given.
  ASSERT_TRUE(client.SendWithSequence(7, kBexCommon, kCommonPing));

  // ExpectClosed drains frames until the close: a BYE with reason 8 was seen, and no other frame
  // arrived before it.
  const TCloseResult closed = client.ExpectClosed();
  EXPECT_TRUE(closed.closed);
  EXPECT_TRUE(closed.bye);
  EXPECT_EQ(closed.reason, 8);
  EXPECT_TRUE(closed.other.empty());
  // Once closed, a further Receive reports kClosed rather than a time-out.
  EXPECT_EQ(client.Receive(TMillis(100)).status, TRecvStatus::kClosed);
}

// The peer closes only after reading one frame. Until the client sends one, the connection stays
// open and silent: Receive must report kTimeout, and ExpectClosed with a short wait must report
// not closed. The Ping then triggers a close that has no BYE.
TEST_P(TestClientTest, TellsTimeoutFromClose) {
  TScriptedPeer peer(GetParam() == TTransport::kTls);
  peer.Run([](TPeerConnection& c) {
    auto b = c.ReadBex();  // the client's signal to close
    ASSERT_TRUE(b);
    c.Shutdown();
  });
  TTestClient client;
  ASSERT_TRUE(client.Connect(peer.Port(), GetParam()));
  EXPECT_EQ(client.Receive(TMillis(100)).status, TRecvStatus::kTimeout);
  const TCloseResult quiet = client.ExpectClosed(TMillis(100));
  EXPECT_FALSE(quiet.closed);
  ASSERT_TRUE(client.Ping());
  const TCloseResult closed = client.ExpectClosed();
  EXPECT_TRUE(closed.closed);
  EXPECT_FALSE(closed.bye);
}

// Gives the instantiated tests the suffixes Plain and Tls.
INSTANTIATE_TEST_SUITE_P(Transports, TestClientTest, ::testing::Values(TTransport::kPlain, TTransport::kTls),
                         [](const auto& info) { return info.param == TTransport::kTls ? "Tls" : "Plain"; });

// No listener is started here on the port from FreePort. Connect must give up within the 1000 ms
// option and leave the client disconnected.
TEST(TestClientConnect, FailsInTimeOnAClosedPort) {
  TTestClient client;
  TConnectOptions options;
  options.timeout = TMillis(1000);
  EXPECT_FALSE(client.Connect(TestServer::FreePort(), TTransport::kPlain, options));
  EXPECT_FALSE(client.Connected());
}

// Field 0x0002 appears twice: Text returns the later value, "last", while Count counts both and
// Types keeps all three in wire order. U32 on the 2-byte field 0x0001 gives nullopt rather than a
// widened value.
TEST(WtldList, ReadsFieldsAndFlagsBrokenData) {
  std::string data = MakeWtld(0x0001, WordToBytes(5)) + MakeWtld(0x0002, "key") + MakeWtld(0x0002, "last");
  TWtldList list = TWtldList::Parse(data);
  EXPECT_FALSE(list.Broken());
  EXPECT_EQ(list.U16(0x0001), 5);
  EXPECT_EQ(list.U32(0x0001), std::nullopt);  // wrong width
  EXPECT_EQ(list.Text(0x0002), "last");
  EXPECT_EQ(list.Count(0x0002), 2u);
  EXPECT_EQ(list.Types(), (std::vector<uint32_t>{1, 2, 2}));

  // This header declares 10 data bytes but only 3 follow. Parse marks the list broken yet keeps
  // the three complete fields before it, so Size stays 3.
  data += TWtldBuilder().Header(0x0003, 10, "abc").Data();
  list = TWtldList::Parse(data);
  EXPECT_TRUE(list.Broken());
  EXPECT_EQ(list.Size(), 3u);
}

}  // namespace
}  // namespace korvel
