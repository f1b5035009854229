// What one client with an ordinary account (or none) cannot do to the
// servers any more, each against the real programs on loopback: make them
// hold its replies in memory, try passwords at full speed, log in with a
// broken stored hash, write long names into the log, fill the avatar store,
// relay data past the day's limit, open relay connections without end,
// negotiate TLS without forward secrecy, learn from the directory search
// that an account hiding from it is online, or stay unbanned over IPv6.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "ftserver/u_tarvo_ftclient.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_ftserver.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr char kPassword[] = "secret";

// ---- helpers ---------------------------------------------------------------------

std::optional<uint64_t> RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// The largest resident size of the process over a while: the server may
// still be taking what was sent.
uint64_t PeakRssKib(pid_t pid, milliseconds span) {
  uint64_t peak = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  do {
    peak = std::max(peak, RssKib(pid).value_or(0));
    std::this_thread::sleep_for(milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return peak;
}

// The process running this program file (each test runs its own copy).
pid_t PidOfProgram(const std::string& program) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe == wanted) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

TConnectOptions From(std::string source) {
  TConnectOptions o;
  o.source = std::move(source);
  return o;
}

std::string Png(size_t size, char fill = 'p') {
  std::string p("\x89PNG\r\n\x1A\n", 8);
  p.resize(size, fill);
  return p;
}

void SetCaps(TTestClient& c, std::initializer_list<uint16_t> caps) {
  std::string list;
  for (uint16_t cap : caps) list += WordToBytes(cap);
  TWtldBuilder b;
  b.Bytes(0x0001, list).U16(0x0002, 1).Text(0x0003, "kc").Bytes(0x0004, std::string(8, '\1'));
  ASSERT_TRUE(c.Request(kBexPresence, kPresSetClientInfo, b, kPresOwnInfo).expected);
}

TReply SetAvatar(TTestClient& c, const std::string& picture) {
  return c.Request(kBexAvatars, kAvSet, TWtldBuilder().Bytes(0x0001, Md5(picture)).Bytes(0x0002, picture), kAvSetReply);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

struct TAccount {
  std::string name;
  std::string city = "Bergen";
  std::vector<TNewContact> contacts = {};
};

class Abuse : public TServerTest {
 protected:
  void Prepare(const std::vector<TAccount>& accounts) {
    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    for (const TAccount& a : accounts) {
      ASSERT_TRUE(prepared.AddAccount(a.name, kPassword));
      TTarvoUser u;
      ASSERT_EQ(prepared.Base().GetAccount(a.name, u), 0);
      u.Nick = TWideStr::FromUtf8(a.name + "-nick");
      u.City = TWideStr::FromUtf8(a.city);
      ASSERT_EQ(prepared.Base().UpdateAccount(a.name, u), 0);
      // Every account gets a stored list, so that messages can be kept for it.
      ASSERT_TRUE(prepared.StoreContacts(a.name, a.contacts));
    }
  }
  void Start(const std::vector<TAccount>& accounts) {
    ASSERT_NO_FATAL_FAILURE(Prepare(accounts));
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  void LogIn(TTestClient& c, const std::string& name) { LogInAs(c, name, kPassword); }
  // One connection from source: hello and login; the reply of the last.
  TReply Attempt(const std::string& name, const std::string& password, const std::string& source) {
    TTestClient c;
    if (!c.Connect(server_.Port(), TTransport::kPlain, From(source))) return {};
    return c.HelloAndLogin(name, password);
  }
};

// ---- bounded memory per connection ---------------------------------------------------

// A client asks for a 32 KB picture 3,000 times and reads nothing: the
// server stops reading it once a few hundred KB wait, instead of holding
// 96 MB of answers; another client is served meanwhile, and the silent one
// is dropped once it has kept its output full for PingPongSecs.
// Without the bound the server grew by about 96 MiB here. The address
// sanitizer's allocator keeps freed blocks in quarantine for a while, so
// its builds get more room; both stay far below the fault.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kNeverReadsBoundKib = 48 * 1024;
#else
constexpr uint64_t kNeverReadsBoundKib = 16 * 1024;
#endif

TEST_F(Abuse, ClientThatNeverReadsCostsBoundedMemory) {
  server_.Set("PingPongSecs", 3);
  Start({{"alice"}, {"bob"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {6}));
  const std::string picture = Png(32000);
  ASSERT_EQ(SetAvatar(alice, picture).code, 0);

  const uint64_t before = RssKib(server_.Pid()).value_or(0);
  ASSERT_GT(before, 0u);
  const std::string fetch = TWtldBuilder().Bytes(0x0001, Md5(picture)).Data();
  int sent = 0;
  while (sent < 3000 && alice.Send(kBexAvatars, kAvRequest, fetch, static_cast<uint32_t>(sent + 1))) ++sent;
  EXPECT_GT(sent, 100);
  const uint64_t peak = PeakRssKib(server_.Pid(), milliseconds(1500));

  TTestClient bob;
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  ASSERT_TRUE(bob.Ping(7));
  EXPECT_TRUE(bob.ReceiveUntil(kBexCommon, kCommonPong).Ok());

  EXPECT_LT(peak - before, kNeverReadsBoundKib) << "KiB before " << before << ", at most " << peak << " after";
  EXPECT_TRUE(server_.WaitForLog("C,E OUTPUT_STALLED alice", std::chrono::seconds(10))) << server_.Log();
}

// Before login a BEX carries a hello, a login or a registration: one that
// announces more than those need is refused as soon as its header is in,
// so a connection that proved nothing cannot make the server hold 128 KB.
TEST_F(Abuse, ConnectionBeforeLoginCannotAnnounceALargeBex) {
  Start({{"alice"}});
  struct TCase {
    const char* what;
    bool hello_first;
  };
  for (const TCase& c : {TCase{"first BEX", false}, TCase{"after hello", true}}) {
    SCOPED_TRACE(c.what);
    TTestClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    if (c.hello_first) {
      ASSERT_TRUE(client.Hello("alice").Ok());
    }
    std::string header(17, '\0');
    header[0] = '#';
    StoreU32BE(header.data() + 1, client.NextSequence());
    StoreU16BE(header.data() + 5, kBexCommon);
    StoreU16BE(header.data() + 7, kCommonLogin);
    StoreU32BE(header.data() + 13, 100000);
    ASSERT_TRUE(client.SendRaw(header + std::string(1000, 'x')));
    const TCloseResult closed = client.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye);
  }
  // A logged-in client may still send the largest BEX.
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {6}));
  const std::string big = Png(131072 - 200);
  TReply r = SetAvatar(alice, big);
  ASSERT_TRUE(r.expected);
  EXPECT_EQ(r.code, 4);  // too large for an avatar, but read and answered
}

// ---- password guessing ----------------------------------------------------------------

// Five wrong passwords for one account from one address throttle that pair:
// the right password from there is refused too, while the same account logs
// in from elsewhere and another account from the same address. Ten failures
// from one address throttle the address for every account. Each streak is
// logged once.
TEST_F(Abuse, PasswordGuessingIsThrottledPerPlace) {
  Start({{"alice"}, {"bob"}, {"carol"}, {"dave"}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Attempt("alice", "wrong", "127.0.0.1").code, 4) << i;
  EXPECT_EQ(Attempt("alice", kPassword, "127.0.0.1").code, 4);
  EXPECT_TRUE(Attempt("alice", kPassword, "127.0.0.2").Ok());
  EXPECT_TRUE(Attempt("bob", kPassword, "127.0.0.1").Ok());

  const char* const others[] = {"bob", "carol", "dave"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Attempt(others[i % 3], "wrong", "127.0.0.3").code, 4) << i;
  EXPECT_EQ(Attempt("dave", kPassword, "127.0.0.3").code, 4);
  EXPECT_EQ(Attempt("carol", kPassword, "127.0.0.3").code, 4);
  EXPECT_TRUE(Attempt("carol", kPassword, "127.0.0.4").Ok());

  ASSERT_TRUE(server_.WaitForLog("L,E THROTTLED dave"));
  const std::string log = server_.Log();
  EXPECT_EQ(Occurrences(log, "L,E THROTTLED alice"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "L,E THROTTLED"), 2u) << log;
}

// ---- stored hashes -------------------------------------------------------------------

// A hash that is not the Base64 of 16 bytes matches no password; before, it
// was taken as whatever it decoded to, which anyone can compute a proof for.
TEST_F(Abuse, BrokenStoredHashIsAWrongPassword) {
  struct TCase {
    const char* account;
    const char* stored;
    std::string decoded;  // what the old reading made of it
  };
  const TCase cases[] = {
      {"badbase", "not*base64!", ""},
      {"short", "AAAA", std::string(3, '\0')},
      {"long", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::string(21, '\0')},
  };
  {
    TPreparedBase prepared(server_);
    ASSERT_TRUE(prepared.Bound());
    for (const TCase& c : cases) {
      TTarvoUser u;
      u.AccountName = TWideStr::FromUtf8(c.account);
      u.PasswordHash = TWideStr::FromUtf8(c.stored);
      u.RegDate = NowUtc();
      ASSERT_EQ(prepared.Base().AddAccount(u), 0) << c.account;
    }
  }
  ASSERT_TRUE(server_.Start()) << server_.Output();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.account);
    TTestClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.Hello(c.account).Ok());
    TReply r = client.LoginWithProof(c.account, Md5(c.decoded + client.ServerKey()));
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.code, 4);
  }
}

// ---- client-chosen text in the log -----------------------------------------------------

// Twenty hellos with a 100,000-byte name leave a few lines, not 2 MB; a
// name longer than MaxAccNameLen is an unknown account, logged cut short.
TEST_F(Abuse, LongHelloNamesDoNotFillTheLog) {
  Start({{"alice"}});
  for (int i = 0; i < 20; ++i) {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    c.Send(kBexCommon, kCommonHello, TWtldBuilder().Text(0x0001, std::string(100000, 'x')), 1);
    EXPECT_TRUE(c.ExpectClosed().closed) << i;
  }
  TTestClient c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  TReply r = c.Hello(std::string(5000, 'y'));
  ASSERT_TRUE(r.expected);
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(server_.WaitForLog("H,E ACC_INVALID yyy"));
  const std::string log = server_.Log();
  EXPECT_NE(log.find("H,E ACC_INVALID " + std::string(512, 'y') + "...\r\n"), std::string::npos);
  EXPECT_LT(log.size(), 16u * 1024);
}

// ---- quotas -------------------------------------------------------------------------------

// Twenty avatar replacements leave one picture file; from the eleventh the
// account's quota refuses them. One size limit holds for setting and
// fetching: a setting above what the store serves is announced as that.
TEST_F(Abuse, AvatarReplacementsLeaveOneFileWithinAQuota) {
  server_.Set("MaxAvatarFileSize", 65536);
  Start({{"alice"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(SetCaps(alice, {6}));

  EXPECT_EQ(SetAvatar(alice, Png(40000)).code, 4);
  EXPECT_EQ(alice.Request(kBexAvatars, kAvParamsRequest, {}, kAvParams).fields.U32(0x0001), 32768u);

  std::string last;
  for (int i = 0; i < 20; ++i) {
    const std::string picture = Png(200, static_cast<char>('a' + i));
    TReply r = SetAvatar(alice, picture);
    ASSERT_TRUE(r.expected) << i;
    EXPECT_EQ(r.code, i < 10 ? 0 : 3) << i;
    if (i < 10) last = picture;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(server_.Path("TarvoDB/Avatars"))) {
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{BytesToHex(Md5(last))});
  TReply got = alice.Request(kBexAvatars, kAvRequest, TWtldBuilder().Bytes(0x0001, Md5(last)), kAvReply);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.fields.Get(0x0003), last);
}

// A full mailbox drops messages without its record being read; once its
// owner has logged in and emptied it, messages are kept again.
TEST_F(Abuse, FullMailboxTakesMessagesAgainOnceEmptied) {
  server_.Set("DisableAntiFlood", 1);
  Start({{"alice"}, {"bob"}});
  TTestClient alice;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  auto send = [&](uint32_t id) {
    TWtldBuilder m;
    m.Text(0x0001, "bob").U32(0x0002, id).U32(0x0003, 1).Bytes(0x0004, "message " + std::to_string(id));
    ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, m, id));
  };
  auto stored = [&](TTestClient& bob) {
    EXPECT_TRUE(bob.Send(kBexMessages, kMsgOfflineRequest, {}, 77));
    std::vector<uint32_t> ids;
    for (;;) {
      TRecvResult r = bob.Receive();
      if (!r || r->Is(kBexMessages, kMsgOfflineEnd)) break;
      if (r->Is(kBexMessages, kMsgDeliver)) ids.push_back(r.Fields().U32(0x0002).value_or(0));
    }
    return ids;
  };
  for (uint32_t id = 1; id <= 52; ++id) ASSERT_NO_FATAL_FAILURE(send(id));
  ASSERT_TRUE(alice.Ping(1));
  ASSERT_TRUE(alice.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  {
    TTestClient bob;
    ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
    const std::vector<uint32_t> ids = stored(bob);
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.back(), 50u);
    ASSERT_TRUE(bob.Send(kBexMessages, kMsgOfflineDelete, {}, 78));
    ASSERT_TRUE(bob.Ping(2));
    ASSERT_TRUE(bob.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  }
  ASSERT_TRUE(server_.WaitForLog(" D bob\r\n"));  // bob is offline again
  ASSERT_NO_FATAL_FAILURE(send(60));
  ASSERT_TRUE(alice.Ping(3));
  ASSERT_TRUE(alice.ReceiveUntil(kBexCommon, kCommonPong).Ok());
  TTestClient bob;
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  EXPECT_EQ(stored(bob), std::vector<uint32_t>{60});
}

// ---- the directory search -------------------------------------------------------------

// Bob lists alice as one he is invisible to: her search shows him offline
// and leaves him out of a search for online accounts; carol, a stranger to
// his lists, sees him online.
TEST_F(Abuse, SearchOnlineMarkFollowsPrivacy) {
  Start({{"alice"},
         {"bob", "Oslo", {{.account = "alice", .name = "alice", .privacy = kPrivacyInvisible}}},
         {"carol"}});
  TTestClient alice, bob, carol;
  ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice"));
  ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob"));
  ASSERT_NO_FATAL_FAILURE(LogIn(carol, "carol"));
  ASSERT_TRUE(bob.Send(kBexPresence, kPresActivate));
  ASSERT_TRUE(bob.Ping(9));
  ASSERT_TRUE(bob.ReceiveUntil(kBexCommon, kCommonPong).Ok());

  auto search = [](TTestClient& c, bool online_only) {
    TWtldBuilder b;
    b.Text(0x0007, "Oslo");
    if (online_only) b.Flag(0x000E);
    return c.Request(kBexDetails, kDetSearch, b, kDetSearchReply);
  };
  struct TCase {
    const char* who;
    TTestClient* searcher;
    bool online_only;
    uint16_t result;
    bool marked;
  };
  const TCase cases[] = {
      {"carol", &carol, false, 0, true},
      {"carol, online only", &carol, true, 0, true},
      {"alice", &alice, false, 0, false},
      {"alice, online only", &alice, true, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.who);
    TReply r = search(*c.searcher, c.online_only);
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.code, c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.fields.Text(0x0002), "bob");
    }
    EXPECT_EQ(r.fields.Has(0x0008), c.marked);
  }
}

// ---- TLS --------------------------------------------------------------------------------

// An RSA certificate, so that static RSA key exchange would be possible.
bool WriteRsaCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    ok = X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  FILE* f = ok ? std::fopen(cert_path.c_str(), "wb") : nullptr;
  ok = f != nullptr && PEM_write_X509(f, cert) == 1;
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  f = ok ? std::fopen(key_path.c_str(), "wb") : nullptr;
  ok = f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Whether a handshake succeeds when the client offers only this: a TLS
// version, and for TLS 1.2 a cipher list. The client itself allows
// everything its library knows; the server decides.
bool Handshake(uint16_t port, int version, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return false;
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  bool ok = ciphers == nullptr || SSL_CTX_set_cipher_list(ctx, ciphers) == 1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F000001);
  ok = ok && fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
  if (ssl != nullptr) SSL_free(ssl);
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// TLS 1.2 only with ECDHE and AEAD ciphers, TLS 1.3 as it comes, nothing
// older: the same on the client TLS port and the admin TLS port.
TEST_F(Abuse, TlsOffersForwardSecrecyOnly) {
  ASSERT_TRUE(server_.EnableTls());
  const std::string certif = server_.Path("TarvoSsl/Certif/");
  ASSERT_TRUE(WriteRsaCertificate(certif + "korvel-test.crt", certif + "korvel-test.key"));
  const uint16_t admin_tls = TestServer::FreePort();
  server_.Set("StartAdminSSL", 1);
  server_.Set("PortAdminSSL", admin_tls);
  Start({{"alice"}});
  ASSERT_TRUE(server_.WaitListening(admin_tls));

  struct TCase {
    int version;
    const char* ciphers;
    bool accepted;
  };
  const TCase cases[] = {
      {TLS1_2_VERSION, "AES128-SHA", false},                      // static RSA, CBC
      {TLS1_2_VERSION, "AES256-GCM-SHA384", false},               // static RSA, AEAD
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},            // CBC with SHA-1
      {TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},         // CBC with SHA-384
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {TLS1_3_VERSION, nullptr, true},
      {TLS1_1_VERSION, nullptr, false},
  };
  for (uint16_t port : {server_.TlsPort(), admin_tls}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(port) + " " + std::to_string(c.version) + " " + (c.ciphers ? c.ciphers : ""));
      EXPECT_EQ(Handshake(port, c.version, c.ciphers), c.accepted);
    }
  }
}

// ---- IPv6 --------------------------------------------------------------------------------

// Over IPv6, ban list entries of each form take effect; one that does not
// cover the peer does not.
TEST_F(Abuse, BanListWorksForIpv6Peers) {
  server_.Set("BindAddress", "::1");
  ASSERT_NO_FATAL_FAILURE(Prepare({{"alice"}}));
  TConnectOptions v6;
  v6.host = "::1";
  struct TCase {
    const char* line;
    bool banned;
  };
  const TCase cases[] = {
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::/120", true},
      {"::1 - ::ff", true},
      {"::2 - ::ff", false},
      {"2001:db8::/32", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(server_.Path("banlist.txt")) << c.line << "\n";
    ASSERT_TRUE(server_.Start()) << server_.Output();
    TTestClient client;
    ASSERT_TRUE(client.Connect(server_.Port(), TTransport::kPlain, v6));
    if (c.banned) {
      EXPECT_TRUE(client.ExpectClosed().closed);
      EXPECT_TRUE(server_.WaitForLog("::1\t"));
      EXPECT_TRUE(server_.WaitForLog("C,E IP_BANNED"));
    } else {
      EXPECT_TRUE(client.HelloAndLogin("alice", kPassword).Ok());
    }
    client.Close();
    ASSERT_TRUE(server_.Stop());
    fs::remove_all(server_.Path("TarvoLogs"));
  }
}

// ---- the relay ---------------------------------------------------------------------------------

constexpr uint64_t kCookie = 0x5EC12E7C00C1E000;

TWtldBuilder Head(std::string_view account) {
  TWtldBuilder b;
  b.Text(1, account).U64(2, kCookie);
  return b;
}

class RelayAbuse : public ::testing::Test {
 protected:
  void Pair(TTestClient& a, TTestClient& b) {
    ASSERT_TRUE(a.Connect(ft_.Port()));
    ASSERT_TRUE(b.Connect(ft_.Port()));
    ASSERT_TRUE(a.Send(kBexFileTransfer, kFtRelayHello, Head("alice")));
    ASSERT_TRUE(b.Send(kBexFileTransfer, kFtRelayHello, Head("bob")));
    ASSERT_TRUE(a.ReceiveUntil(kBexFileTransfer, kFtRelayHello).Ok());
    ASSERT_TRUE(b.ReceiveUntil(kBexFileTransfer, kFtRelayHello).Ok());
  }
  TestFtServer ft_;
};

// Data sent without any offer count against the day's limit as they pass:
// through a 1 MiB limit goes 1 MiB, then the sender is told code 6.
TEST_F(RelayAbuse, DataWithoutAnOfferCountsAgainstTheLimit) {
  ft_.Set("FTProxyLimit", 1);
  ASSERT_TRUE(ft_.Start());
  TTestClient a, b;
  ASSERT_NO_FATAL_FAILURE(Pair(a, b));
  const std::string chunk = Head("alice").U8(3, 0).U8(4, 0).Bytes(5, std::string(2048, 'd')).Data();
  uint64_t relayed = 0;
  for (int i = 0; i < 600; ++i) {
    if (!a.Send(kBexFileTransfer, kFtRelayData, chunk)) break;
    TRecvResult r = b.Receive(milliseconds(2000));
    if (!r || !r->Is(kBexFileTransfer, kFtRelayData)) break;
    relayed += r.Fields().Get(5).value_or("").size();
  }
  EXPECT_EQ(relayed, 1048576u);
  TRecvResult end = a.ReceiveUntil(kBexFileTransfer, kFtRelayAbort);
  ASSERT_TRUE(end.Ok());
  EXPECT_EQ(end.Fields().U16(3), 6);
  EXPECT_TRUE(ft_.WaitForLog("D,E TRAFFIC_LIMIT alice"));
}

// One address may hold MaxClientsPerAddress relay connections; others are
// not affected.
TEST_F(RelayAbuse, ConnectionsPerAddressAreLimited) {
  ft_.Set("MaxClientsPerAddress", 3);
  ASSERT_TRUE(ft_.Start());
  TTestClient held[3];
  for (TTestClient& c : held) ASSERT_TRUE(c.Connect(ft_.Port(), TTransport::kPlain, From("127.0.0.5")));
  TTestClient extra;
  ASSERT_TRUE(extra.Connect(ft_.Port(), TTransport::kPlain, From("127.0.0.5")));
  EXPECT_TRUE(extra.ExpectClosed().closed);
  EXPECT_TRUE(ft_.WaitForLog("C,E IP_BANNED"));
  // Another address pairs and relays as usual.
  TTestClient a, b;
  ASSERT_TRUE(a.Connect(ft_.Port(), TTransport::kPlain, From("127.0.0.6")));
  ASSERT_TRUE(b.Connect(ft_.Port(), TTransport::kPlain, From("127.0.0.6")));
  ASSERT_TRUE(a.Send(kBexFileTransfer, kFtRelayHello, Head("alice")));
  ASSERT_TRUE(b.Send(kBexFileTransfer, kFtRelayHello, Head("bob")));
  EXPECT_TRUE(a.ReceiveUntil(kBexFileTransfer, kFtRelayHello).Ok());
  EXPECT_TRUE(b.ReceiveUntil(kBexFileTransfer, kFtRelayHello).Ok());
  ASSERT_TRUE(ft_.WaitForLog("127.0.0.6\t"));  // written after every line of .5
  const std::string log = ft_.Log();
  EXPECT_EQ(Occurrences(log, "127.0.0.5\t"), 5u) << log;  // four connects, one refusal
  EXPECT_EQ(Occurrences(log, "C,E IP_BANNED"), 1u) << log;
}

// 20,000 offers to a peer that reads nothing: the relay pauses the sender
// after each, so it holds one, not 80 MB of them.
TEST_F(RelayAbuse, OffersToAPeerThatNeverReadsCostBoundedMemory) {
  ASSERT_TRUE(ft_.Start());
  const pid_t pid = PidOfProgram(ft_.Path("KrvFtSrv32"));
  ASSERT_GT(pid, 0);
  TTestClient a, b;
  ASSERT_NO_FATAL_FAILURE(Pair(a, b));
  const std::string offer = Head("alice").U64(3, 1000).Text(4, "f").Text(5, std::string(3900, 'p')).Data();
  const uint64_t before = RssKib(pid).value_or(0);
  ASSERT_GT(before, 0u);
  int sent = 0;
  while (sent < 20000 && a.Send(kBexFileTransfer, kFtRelayOffer, offer)) ++sent;
  const uint64_t peak = PeakRssKib(pid, milliseconds(1500));
  EXPECT_LT(peak - before, kNeverReadsBoundKib) << sent << " offers sent; KiB before " << before << ", at most " << peak;
}

}  // namespace
}  // namespace korvel
