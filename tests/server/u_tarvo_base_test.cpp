/*
 * Checks TTarvoBase in three states: the shared library missing, loaded but lacking an export, and
 * fully bound. ExpectUnboundResults holds the result each operation of an unbound binding must
 * give and ends with ExpectAlone, which the bound test also calls because its library keeps no
 * membership. The partial-library test watches a marker file named through an environment variable
 * to see the library's free routine run only when the base is destroyed.
 */
#include "server/u_tarvo_base.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable buffer; the
// directory and all it holds are removed when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-base-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Without the node exports the server runs alone: no membership, no homes.
void ExpectAlone(TTarvoBase& base) {
  EXPECT_FALSE(base.OffersNodes());
  TNodeIdentity node;
  node.NodeId = 1;
  node.Host[0] = u'h';
  // The identity has an id and a host and is still refused with 3, so the refusal comes from the
  // missing node exports, not from the identity.
  EXPECT_EQ(base.SetNodeIdentity(node), 3);
  TNodeInfo home;
  EXPECT_EQ(base.AccountHome("alice", home), 3);
  EXPECT_TRUE(base.ClusterNodes().empty());
  EXPECT_EQ(base.MembershipVersion(), 0u);
  EXPECT_FALSE(base.LeaseLost());
  base.SetNodeOnline(3);  // nowhere to go, and no harm
}

// Every operation of an unbound binding reports the failure its callers expect.
void ExpectUnboundResults(TTarvoBase& base) {
  TTarvoAuth auth;
  TTarvoUser user;
  TTarvoUserCL cl;
  TTarvoOfflineMsgs msgs;
  TSearchRequest request;
  TSearchReply reply;
  TUserAvatar avatar;
  uint32_t count = 0, cursor = 0, total = 0, returned = 0, index = 0;
  // record starts non-null so the check after Enumerate shows that the call clears it.
  TTarvoUser* record = &user;

  // Codes differ by operation: LoadBase and UpdateAccount give 2, the login lookups give kFailure,
  // and the rest give 3.
  EXPECT_EQ(base.LoadBase("/tmp"), 2);
  EXPECT_EQ(base.GetLoginData("alice", auth), TLoginLookup::kFailure);
  EXPECT_EQ(base.GetAccountForLogin("alice", user), TLoginLookup::kFailure);
  EXPECT_EQ(base.GetAccount("alice", user), 3);
  EXPECT_EQ(base.UpdateAccount("alice", user), 2);
  EXPECT_EQ(base.GetContactList("alice", cl), 3);
  EXPECT_EQ(base.UpdateContactList("alice", cl), 3);
  EXPECT_EQ(base.GetOfflineMessages("alice", msgs), 3);
  EXPECT_EQ(base.UpdateOfflineMessages("alice", msgs), 3);
  EXPECT_EQ(base.GetOfflineAuths("alice", msgs), 3);
  EXPECT_EQ(base.UpdateOfflineAuths("alice", msgs), 3);
  EXPECT_EQ(base.AddAccount(user), 3);
  EXPECT_EQ(base.DeleteAccount("alice"), 3);
  EXPECT_EQ(base.BanAccount("alice", TBanInfo{}), 3);
  EXPECT_EQ(base.CountAccounts(count), 3);
  EXPECT_EQ(base.SetStatus("alice", 0), 3);
  EXPECT_EQ(base.GetAvatar(avatar), 3);
  EXPECT_EQ(base.SaveAvatar(avatar), 3);
  EXPECT_FALSE(base.SearchNext(cursor, total, reply, request, returned));
  EXPECT_FALSE(base.Enumerate(index, record, false));
  EXPECT_EQ(record, nullptr);
  ExpectAlone(base);
}

TEST(TarvoBase, MissingLibraryIsNotBound) {
  TTarvoBase base("/nonexistent/KrvBase32.so");
  EXPECT_FALSE(base.Loaded());
  EXPECT_FALSE(base.Bound());
  ExpectUnboundResults(base);
}

TEST(TarvoBase, LibraryWithoutAnExportIsNotBoundButFreed) {
  TempDir dir;
  std::string mark = dir.path() + "/freed";
  // The library is expected to create this file when its free routine runs; overwrite is on so a
  // value left in the environment is replaced.
  setenv("KORVEL_FAKE_FREE_MARK", mark.c_str(), 1);
  {
    TTarvoBase base(KORVEL_FAKE_PARTIAL_BASE);
    EXPECT_TRUE(base.Loaded());
    EXPECT_FALSE(base.Bound());
    ExpectUnboundResults(base);
    // While the base lives the marker is absent, so the free routine does not run early.
    EXPECT_FALSE(fs::exists(mark));
  }
  EXPECT_TRUE(fs::exists(mark)) << "FreeUserBase must run at destruction";
  // Cleared so no later test inherits the marker.
  unsetenv("KORVEL_FAKE_FREE_MARK");
}

TEST(TarvoBase, RealLibraryFoldsResultsForItsCallers) {
  TempDir dir;
  TTarvoBase base(KORVEL_REAL_BASE);
  ASSERT_TRUE(base.Bound());
  // The first load of a fresh directory gives 1; a second call on the same base gives 2.
  EXPECT_EQ(base.LoadBase(dir.path()), 1);
  EXPECT_EQ(base.LoadBase(dir.path()), 2);  // already loaded

  TTarvoUser user;
  user.AccountName = TWideStr::FromUtf8("Ärger");
  user.PasswordHash = TWideStr::FromUtf8("hash");
  EXPECT_EQ(base.AddAccount(user), 0);
  // A second add of the same account returns the library's own 5.
  EXPECT_EQ(base.AddAccount(user), 5);  // passed through, not folded

  TTarvoAuth auth;
  // The lookup ignores case beyond ASCII and hands back the stored name in lower case.
  EXPECT_EQ(base.GetLoginData("ÄRGER", auth), TLoginLookup::kFound);
  EXPECT_EQ(auth.AccountName.ToUtf8(), "ärger");
  EXPECT_EQ(base.GetLoginData("nobody", auth), TLoginLookup::kNotFound);

  TTarvoUser loaded;
  EXPECT_EQ(base.GetAccountForLogin("ärger", loaded), TLoginLookup::kFound);
  EXPECT_EQ(base.GetAccount("nobody", loaded), 4);  // unchanged library code
  EXPECT_EQ(base.UpdateAccount("nobody", loaded), 2);
  EXPECT_EQ(base.UpdateAccount("ärger", loaded), 0);

  uint32_t count = 0;
  EXPECT_EQ(base.CountAccounts(count), 0);
  EXPECT_EQ(count, 1u);
  uint32_t index = 0;
  TTarvoUser* record = nullptr;
  EXPECT_TRUE(base.Enumerate(index, record, false));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->AccountName.ToUtf8(), "ärger");
  EXPECT_FALSE(base.Enumerate(index, record, false));
  // The embedded library keeps no membership.
  ExpectAlone(base);
}

}  // namespace
}  // namespace korvel
