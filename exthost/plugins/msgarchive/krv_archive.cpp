// KrvArchive: a plugin extension that keeps every instant message the
// server shows it in an SQLite archive (korvel-archive reads it). Built
// against the extension SDK alone.
//
// OnMessage only copies the message into a bounded queue so the host's one
// thread is back to its socket at once; the 100 ms Tick writes the queue in
// one transaction and runs the retention. The host releases the plugin at
// its end, which writes what is still queued.
#include <dlfcn.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "archive_log.h"
#include "archive_settings.h"
#include "archive_writer.h"
#include "korvel_ext.h"

namespace korvel::archive {
namespace {

constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002u);

std::string FromKrv(const KrvChar* s) { return krvext::ToUtf8(s); }

KrvStr ToKrv(const char* utf8) { return krvext::FromUtf8(utf8); }

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The directory this library was loaded from (TarvoExt/KrvArchive).
std::string LibraryDir() {
  Dl_info info {};
  if (dladdr(reinterpret_cast<void*>(&GetExtensionInfo_v2), &info) == 0 || info.dli_fname == nullptr) return ".";
  return DirOf(info.dli_fname);
}

TArchiveRecord ToRecord(const TExtPlugTextMsg& m, int64_t now) {
  TArchiveRecord r;
  r.time = now;
  r.sender = FromKrv(m.FromAccount);
  r.recipient = FromKrv(m.ToAccount);
  r.msg_type = m.MsgType;
  r.text = FromKrv(m.MsgText);
  r.offline = m.Offline != 0;
  r.encrypted = m.Encrypted != 0;
  r.system = m.SystemMsg != 0;
  r.system_class = m.SystemClass;
  r.multiple_copy = m.MultipleCopy != 0;
  r.ack_requested = m.AckRequest != 0;
  if (KrvExtStrLen(m.TranspOwner) != 0) r.transport_owner = FromKrv(m.TranspOwner);
  if (KrvExtStrLen(m.TranspUUID) != 0) r.transport_uuid = FromKrv(m.TranspUUID);
  return r;
}

class TArchivePlugin final : public krvext::ExtensionPG {
 public:
  TArchivePlugin(TArchiveWriterOptions options, std::unique_ptr<TArchiveLog> log)
      : log_(std::move(log)),
        writer_(std::move(options), [log = log_.get()](const std::string& line) { log->Line(line); }) {
    writer_.Tick(std::time(nullptr));
  }

  int32_t QueryInterface(const void*, void** object) override {
    if (object != nullptr) *object = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) {
      try {
        writer_.Flush(std::time(nullptr));
        log_->Line("stopped: " + std::to_string(writer_.Written()) + " archived, " +
                   std::to_string(writer_.Dropped()) + " dropped");
      } catch (...) {
      }
      delete this;
    }
    return left;
  }

  void Tick() override {
    try {
      writer_.Tick(std::time(nullptr));
    } catch (...) {
      // Out of memory while writing: the next Tick tries again.
    }
  }

  void OnMessage(const TExtPlugTextMsg* msg) override {
    if (msg == nullptr) return;
    try {
      writer_.Add(ToRecord(*msg, std::time(nullptr)));
    } catch (...) {
      // A copy that cannot be made is lost; the server does not wait for us.
    }
  }

 private:
  std::atomic<uint32_t> refs_{1};
  std::unique_ptr<TArchiveLog> log_;
  TArchiveWriter writer_;
};

// The record the host copies at load time; its texts live as long as the library.
struct TInfoHolder {
  TExtParamsPG params{1};
  TExtensionInfo info{};
  TInfoHolder() {
    static constexpr uint8_t kUuid[16] = {0x6F, 0x3A, 0x91, 0x2C, 0x5E, 0x47, 0x4B, 0x8D,
                                          0xA1, 0x0C, 0x7E, 0x22, 0xD9, 0x53, 0x18, 0xB4};
    info.ExtType = KRV_EXT_TYPE_PLUGIN;
    for (int i = 0; i < 16; ++i) info.ExtUUID[i] = kUuid[i];
    info.InfoName = ToKrv("Message archive");
    info.InfoNote = ToKrv("Keeps the instant messages in a searchable archive");
    info.InfoText1 = ToKrv("1.0");
    info.InfoText2 = nullptr;
    info.Params = &params;
    info.NeedTimer = 1;
  }
  ~TInfoHolder() {
    KrvExtStrFree(info.InfoName);
    KrvExtStrFree(info.InfoNote);
    KrvExtStrFree(info.InfoText1);
  }
};

}  // namespace
}  // namespace korvel::archive

KRV_EXT_EXPORT const TExtensionInfo* GetExtensionInfo_v2(void) {
  try {
    static korvel::archive::TInfoHolder holder;
    return &holder.info;
  } catch (...) {
    return nullptr;
  }
}

KRV_EXT_EXPORT int32_t CreateExtenInstancePG_v2(IExtensionPG** plugin, IEventsPG* events) {
  using namespace korvel::archive;
  if (plugin == nullptr) return 1;
  *plugin = nullptr;
  try {
    TExtSrvInfo srv {};
    if (events != nullptr) events->lpVtbl->GetServerInfo(events, &srv);
    const std::string base_dir = FromKrv(srv.BaseDir);
    const std::string log_dir = FromKrv(srv.LogDir);
    KrvExtSrvInfoFree(&srv);

    const std::string lib_dir = LibraryDir();
    const TArchiveSettings settings = LoadArchiveSettings(JoinArchivePath(lib_dir, kArchiveIniName));
    TArchiveWriterOptions options;
    options.path = ArchivePath(settings, lib_dir, base_dir.empty() ? lib_dir : base_dir);
    options.retention_days = settings.retention_days;
    auto log = std::make_unique<TArchiveLog>(JoinArchivePath(log_dir.empty() ? lib_dir : log_dir, "KrvArchive.log"));
    log->Line("started: archive " + options.path + ", retention " +
              (settings.retention_days == 0 ? std::string("forever")
                                            : std::to_string(settings.retention_days) + " days"));
    *plugin = (new TArchivePlugin(std::move(options), std::move(log)))->ToC();
    return 0;
  } catch (...) {
    return 1;
  }
}
