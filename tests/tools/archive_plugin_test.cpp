// The built KrvArchive.so loaded as the extension host loads it, driven
// through the SDK's interfaces with a stand-in for the host's IEventsPG:
// its info record, where it writes, OnMessage copying every field, Tick
// writing, and the release at the host's end writing what is still queued.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "exthost/plugins/msgarchive/archive_reader.h"
#include "exthost/sdk/korvel_ext.h"
#include "tests/tools/archive_temp_dir.h"

namespace korvel::archive {
namespace {

namespace fs = std::filesystem;

// The string is allocated by the SDK. TMsg's destructor frees the ones it owns.
KrvStr Str(const std::string& utf8) { return krvext::FromUtf8(utf8); }

std::string Utf8(const KrvChar* s) { return krvext::ToUtf8(s); }

class TFakeEvents final : public krvext::EventsPG {
 public:
  TFakeEvents(std::string base, std::string logs) : base_(std::move(base)), logs_(std::move(logs)) {}
  // AddRef and Release always return 1: the object lives on the test's stack, and no count is
  // kept.
  int32_t QueryInterface(const void*, void**) override { return -1; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  void GetServerInfo(TExtSrvInfo* info) override {
    // Counted so the test can check that creating an instance asks for the server info exactly
    // once.
    ++calls;
    info->Version1 = 1;
    info->Version3 = 48;
    info->Version4 = 1;
    info->BaseDir = Str(base_);
    info->LogDir = Str(logs_);
  }
  int calls = 0;

 private:
  std::string base_, logs_;
};

// A message as the host hands it over; frees its texts.
struct TMsg {
  // Zero-initialised, so the flags and transport fields stay 0 unless a test sets them.
  TExtPlugTextMsg m{};
  TMsg(const std::string& from, const std::string& to, const std::string& text) {
    m.FromAccount = Str(from);
    m.ToAccount = Str(to);
    m.MsgType = 1;
    m.MsgText = Str(text);
  }
  ~TMsg() {
    // All five text fields are freed, including transport fields a test may have set.
    for (KrvStr s : {m.FromAccount, m.ToAccount, m.MsgText, m.TranspOwner, m.TranspUUID}) KrvExtStrFree(s);
  }
};

class ArchivePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    const fs::path plugin_dir = fs::path(dir_.Path()) / "TarvoExt" / "KrvArchive";
    // This mirrors the server's layout. The plugin's directory is where it looks for its settings
    // file and, without a log directory, where it writes its log.
    fs::create_directories(plugin_dir);
    fs::create_directories(dir_.File("TarvoDB"));
    fs::create_directories(dir_.File("TarvoLogs"));
    fs::copy_file(KORVEL_ARCHIVE_PLUGIN, plugin_dir / "KrvArchive.so");
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here instead of mid-test.
    // RTLD_LOCAL keeps the plugin's symbols out of the global scope.
    lib_ = dlopen((plugin_dir / "KrvArchive.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    info_ = reinterpret_cast<KrvGetExtensionInfoFn>(dlsym(lib_, "GetExtensionInfo_v2"));
    create_ = reinterpret_cast<KrvCreateExtenInstancePGFn>(dlsym(lib_, "CreateExtenInstancePG_v2"));
    ASSERT_NE(info_, nullptr);
    ASSERT_NE(create_, nullptr);
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }

  std::vector<TArchiveRecord> Archived() {
    TArchiveReader reader;
    std::vector<TArchiveRecord> out;
    if (!reader.Open(dir_.File("TarvoDB/KrvArchive.sqlite"))) {
      ADD_FAILURE() << reader.Error();
      return out;
    }
    TArchiveQuery all;
    // The query is named all, and the tests expect every written record back from it.
    all.limit = 0;
    EXPECT_TRUE(reader.Find(all, out)) << reader.Error();
    return out;
  }

  TArchiveTempDir dir_;
  void* lib_ = nullptr;
  KrvGetExtensionInfoFn info_ = nullptr;
  KrvCreateExtenInstancePGFn create_ = nullptr;
};

TEST_F(ArchivePlugin, DeclaresAPluginThatWantsMessagesAndTicks) {
  const TExtensionInfo* info = info_();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ExtType, KRV_EXT_TYPE_PLUGIN);
  EXPECT_EQ(Utf8(info->InfoName), "Message archive");
  EXPECT_NE(info->NeedTimer, 0);
  ASSERT_NE(info->Params, nullptr);
  EXPECT_EQ(static_cast<const TExtParamsPG*>(info->Params)->WantMessages, 1);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(info->ExtUUID), 16), std::string(16, '\0'));
  EXPECT_EQ(info_(), info);  // the same record for the library's life
}

TEST_F(ArchivePlugin, ArchivesWhatItIsShownIntoTheServersDataDirectory) {
  TFakeEvents events(dir_.File("TarvoDB"), dir_.File("TarvoLogs"));
  IExtensionPG* pg = nullptr;
  // The plugin gets the C view of the fake host. A result of 0 with a non-null instance is
  // creation succeeding.
  ASSERT_EQ(create_(&pg, events.ToC()), 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(events.calls, 1);

  TMsg live("alice", "bob", "hello ünïcode \U0001F600");
  live.m.AckRequest = 1;
  TMsg stored("bob", "carol@elsewhere", "QUJD");
  stored.m.MsgType = 2;
  stored.m.Encrypted = stored.m.SystemMsg = stored.m.MultipleCopy = stored.m.Offline = 1;
  stored.m.SystemClass = 4;
  stored.m.TranspOwner = Str("bob");
  stored.m.TranspUUID = Str("00112233445566778899AABBCCDDEEFF");
  // Taken before OnMessage, so each archived time must be at least this.
  const int64_t before = std::time(nullptr);
  pg->lpVtbl->OnMessage(pg, &live.m);
  pg->lpVtbl->OnMessage(pg, &stored.m);
  // The messages are only checked after Tick, which is what writes them to the database.
  pg->lpVtbl->Tick(pg);

  std::vector<TArchiveRecord> got = Archived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sender, "alice");
  EXPECT_EQ(got[0].recipient, "bob");
  EXPECT_EQ(got[0].text, "hello ünïcode \U0001F600");
  EXPECT_TRUE(got[0].ack_requested);
  EXPECT_FALSE(got[0].offline);
  // The live message never set a transport UUID, so the record has none.
  EXPECT_FALSE(got[0].transport_uuid.has_value());
  EXPECT_GE(got[0].time, before);
  EXPECT_EQ(got[1].msg_type, 2u);
  EXPECT_TRUE(got[1].offline && got[1].encrypted && got[1].system && got[1].multiple_copy);
  EXPECT_FALSE(got[1].ack_requested);
  EXPECT_EQ(got[1].system_class, 4);
  EXPECT_EQ(got[1].transport_owner, "bob");
  EXPECT_EQ(got[1].transport_uuid, "00112233445566778899AABBCCDDEEFF");

  // What came after the last Tick is written when the host lets go.
  TMsg last("carol", "alice", "bye");
  pg->lpVtbl->OnMessage(pg, &last.m);
  // 0 means the last reference is gone. The message queued after the last Tick must be written
  // during this release.
  EXPECT_EQ(pg->lpVtbl->Release(pg), 0u);
  EXPECT_EQ(Archived().size(), 3u);
  // The log goes into the LogDir the host reported.
  EXPECT_TRUE(fs::exists(dir_.File("TarvoLogs/KrvArchive.log")));
}

TEST_F(ArchivePlugin, SettingsBesideTheLibraryChooseTheFile) {
  {
    FILE* f = std::fopen(dir_.File("TarvoExt/KrvArchive/KrvArchive.ini").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[Archive]\nRetentionDays=30\nDatabasePath=own.sqlite\n", f);
    std::fclose(f);
  }
  // An empty LogDir, so the log falls back to the library's directory.
  TFakeEvents events(dir_.File("TarvoDB"), "");
  IExtensionPG* pg = nullptr;
  ASSERT_EQ(create_(&pg, events.ToC()), 0);
  TMsg m("alice", "bob", "x");
  pg->lpVtbl->OnMessage(pg, &m.m);
  pg->lpVtbl->Release(pg);
  // The relative DatabasePath resolves against the plugin's directory, as ArchivePath does. The
  // default file in the data directory is never created.
  EXPECT_TRUE(fs::exists(dir_.File("TarvoExt/KrvArchive/own.sqlite")));
  EXPECT_FALSE(fs::exists(dir_.File("TarvoDB/KrvArchive.sqlite")));
  // Without a log directory the log lies beside the library.
  EXPECT_TRUE(fs::exists(dir_.File("TarvoExt/KrvArchive/KrvArchive.log")));
}

}  // namespace
}  // namespace korvel::archive
