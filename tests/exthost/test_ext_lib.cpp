// An extension library for the host tests, written against the SDK header
// in its C++ form. One source, several libraries (compile definitions):
//   TEST_KIND        1 transport, 2 plugin
//   TEST_NEED_TIMER  asks for the periodic call
//   TEST_EXPORT_TP / TEST_EXPORT_PG  which create functions exist
//   TEST_VARIANT     last byte of the identifier
// A transport instance reports what the host told it through its options;
// a plugin prints each message on standard output.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel_ext.h"

namespace {

// Counts the Tick calls of every instance in this library's process. The transport reports it as
// option 3 and the plugin as ticks=some or ticks=none.
uint32_t g_ticks = 0;

// Each code unit at or above 0x80 becomes '?', so the tests compare plain ASCII.
std::string Ascii(const KrvChar* s) {
  std::string out;
  for (uint32_t i = 0, n = KrvExtStrLen(s); i < n; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

// Each KrvStr made here belongs to the caller and is freed with KrvExtStrFree.
KrvStr Str(const std::string& s) { return KrvExtStrFromLatin1(s.c_str()); }

class TestTransport final : public krvext::ExtensionTP {
 public:
  TestTransport(uint32_t id, IEventsTP* events) : id_(id), events_(events) {}
  // Frees the texts of each option. The option array itself was lent to the host by GetOptions and
  // is valid only while the instance lives.
  ~TestTransport() {
    for (TExtOption& o : options_) {
      KrvExtStrFree(o.Name);
      KrvExtStrFree(o.Text);
    }
  }
  int32_t QueryInterface(const void*, void**) override { return -1; }
  // The count starts at 1 for the reference the create function hands out; Release deletes the
  // instance when the count reaches zero.
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void Tick() override { ++g_ticks; }
  // Reports what the host gave this instance as options: 1 the client, 2 the proxy, 3 the tick
  // count, and 4 what GetMoreInfo returns for an id that is not open. The second id 1 tests that
  // the host drops a repeated id. For the client throw, the call ends in an exception before any
  // option is added.
  int32_t GetOptions(TExtOptionList* list) override {
    TExtMoreInfo more{};
    events_->lpVtbl->GetMoreInfo(events_, id_, &more);
    const std::string name = Ascii(more.ClientName);
    if (name == "throw") throw std::runtime_error("options refused");
    TExtMoreInfo unknown{};
    // Id 9999 is never open; the test expects code 19, an empty name and version 0 from it.
    events_->lpVtbl->GetMoreInfo(events_, 9999, &unknown);
    TExtProxyInfo proxy{};
    events_->lpVtbl->GetProxyInfo(events_, id_, &proxy);
    Add(1, 0, more.ClientCode, "client", name + "/" + Ascii(more.ClientText1) + "/" +
                                             std::to_string(more.ClientVersion));
    Add(2, proxy.ProxyType, static_cast<uint32_t>(proxy.ProxyPort), Ascii(proxy.ProxyHost),
        Ascii(proxy.ProxyUser) + ":" + Ascii(proxy.ProxyPass));
    Add(3, 0, g_ticks, "ticks", "");
    Add(4, 0, unknown.ClientCode, "unknown", Ascii(unknown.ClientName) + std::to_string(unknown.ClientVersion));
    Add(1, 9, 9, "duplicate", "dropped");
    // Frees the texts the host filled in. The option texts are separate copies made by Str, so
    // they stay valid.
    KrvExtMoreInfoFree(&more);
    KrvExtMoreInfoFree(&unknown);
    KrvExtProxyInfoFree(&proxy);
    list->Header = 0x0102;
    list->Count = static_cast<uint16_t>(options_.size());
    list->Options = options_.data();
    return 0;
  }
  int32_t SetSettings(const TExtTranspSettings*) override { return 1; }
  void Manage(const TExtTranspManage*) override {}
  void ContactAdded(const TTranspContact*) override {}
  void ContactUpdated(const TTranspContact*) override {}
  void ContactDeleted(const TTranspContact*) override {}
  void AuthRequest(const TExtAuthMsg*) override {}
  void AuthReply(const TExtAuthMsg*) override {}
  void AuthRevoke(const TExtAuthMsg*) override {}
  void SendMsg(const TExtMsg*) override {}
  void SendMsgAck(const TExtMsgAck*) override {}
  void SendNotif(const TExtNotif*) override {}
  void DetailsRequest(const TExtDetsReq*) override {}
  void Search(const TExtSrchReq*) override {}
  void UpdateDetails(const TExtUserDets*) override {}
  void SetAvatar(const TExtAvatarPic*) override {}
  void OwnPresRequest(const uint32_t*) override {}
  void TranspRequest(const uint32_t*) override {}

 private:
  void Add(uint16_t id, uint8_t kind, uint32_t value, const std::string& name, const std::string& text) {
    options_.push_back({id, kind, value, Str(name), Str(text)});
  }
  uint32_t refs_ = 1;
  uint32_t id_;
  IEventsTP* events_;
  std::vector<TExtOption> options_;
};

class TestPlugin final : public krvext::ExtensionPG {
 public:
  explicit TestPlugin(IEventsPG* events) : events_(events) {}
  int32_t QueryInterface(const void*, void**) override { return -1; }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void Tick() override { ++g_ticks; }
  // Prints the server info and every message field, so the test can check what the host passed by
  // searching host.out.
  void OnMessage(const TExtPlugTextMsg* m) override {
    TExtSrvInfo info{};
    events_->lpVtbl->GetServerInfo(events_, &info);
    std::printf("server %u.%u.%u.%u base=%s logs=%s\n", info.Version1, info.Version2, info.Version3,
                info.Version4, Ascii(info.BaseDir).c_str(), Ascii(info.LogDir).c_str());
    KrvExtSrvInfoFree(&info);
    std::printf("msg from=%s to=%s type=%u text=%s ack=%u enc=%u sys=%u class=%u multi=%u off=%u owner=%s uuid=%s ticks=%s\n",
                Ascii(m->FromAccount).c_str(), Ascii(m->ToAccount).c_str(), m->MsgType,
                Ascii(m->MsgText).c_str(), m->AckRequest, m->Encrypted, m->SystemMsg, m->SystemClass,
                m->MultipleCopy, m->Offline, Ascii(m->TranspOwner).c_str(), Ascii(m->TranspUUID).c_str(),
                g_ticks > 0 ? "some" : "none");
    // Flushed at once because standard output goes to host.out, and the test reads that file while
    // the host keeps running.
    std::fflush(stdout);
  }

 private:
  uint32_t refs_ = 1;
  IEventsPG* events_;
};

// Static, so the pointer stored in the params stays valid; its 24 bytes become wTLDs 0x1001 to
// 0x1018.
const uint8_t kCapsB[24] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB,
                            0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};

// These are the values the host test checks: StatusValues 1 to 10, CapsA byte k set to k + 1 for k
// from 0 to 22, and CapsC null so that no 0x2001 field is sent.
TExtParamsTP MakeTransportParams() {
  TExtParamsTP p{};
  p.TranspName = Str("Test");
  p.TranspCode = Str("TST");
  p.TranspTitle = Str("Test net");
  p.TranspParam = 7;
  for (uint32_t i = 0; i < 10; ++i) p.StatusValues[i] = i + 1;
  for (uint8_t i = 0; i < 23; ++i) p.CapsA[i] = static_cast<uint8_t>(i + 1);  // record byte k holds k + 1
  p.CapsB = kCapsB;
  p.CapsC = nullptr;
  return p;
}

}  // namespace

KRV_EXT_EXPORT const TExtensionInfo* GetExtensionInfo_v2(void) {
  // Built once, on the first call. The host gets pointers into these statics, so they live as long
  // as the library.
  static TExtParamsTP tp = MakeTransportParams();
  static TExtParamsPG pg{1};
  static TExtensionInfo info = [] {
    TExtensionInfo i{};
    i.ExtType = TEST_KIND;
    // Byte 15 is then replaced by TEST_VARIANT, which makes libraries built from this source tell
    // apart.
    for (uint8_t k = 0; k < 16; ++k) i.ExtUUID[k] = static_cast<uint8_t>(0xA0 + k);
    i.ExtUUID[15] = TEST_VARIANT;
    i.InfoName = Str("Test extension");
    i.InfoNote = Str("note");
    i.InfoText1 = Str("text one");
    i.InfoText2 = nullptr;
    // The host reads Params according to ExtType, so the pointer must match TEST_KIND.
    i.Params = TEST_KIND == 1 ? static_cast<const void*>(&tp) : static_cast<const void*>(&pg);
    i.NeedTimer = TEST_NEED_TIMER;
    return i;
  }();
  // The texts live as long as the library: freed when it is unloaded.
  static struct TOwner {
    // owner is constructed after info and tp, so it is destroyed before them, and the strings are
    // freed while those objects still exist.
    ~TOwner() {
      KrvExtStrFree(info.InfoName);
      KrvExtStrFree(info.InfoNote);
      KrvExtStrFree(info.InfoText1);
      KrvExtStrFree(tp.TranspName);
      KrvExtStrFree(tp.TranspCode);
      KrvExtStrFree(tp.TranspTitle);
    }
  } owner;
  return &info;
}

#if TEST_EXPORT_TP
// Asks the host about the client before making an instance. A client named fail gets result 1, and
// nothing is written to *instance.
KRV_EXT_EXPORT int32_t CreateExtenInstanceTP_v3(IExtensionTP** instance, uint32_t id, IEventsTP* events) {
  TExtMoreInfo more{};
  events->lpVtbl->GetMoreInfo(events, id, &more);
  const bool refuse = Ascii(more.ClientName) == "fail";
  KrvExtMoreInfoFree(&more);
  if (refuse) return 1;
  *instance = (new TestTransport(id, events))->ToC();
  return 0;
}
#endif

#if TEST_EXPORT_PG
KRV_EXT_EXPORT int32_t CreateExtenInstancePG_v2(IExtensionPG** plugin, IEventsPG* events) {
  *plugin = (new TestPlugin(events))->ToC();
  return 0;
}
#endif
