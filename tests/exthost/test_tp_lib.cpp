// A transport library for the bridge tests, written against the SDK header
// only. Each call the host makes on an instance is written as one line into
// a log the test reads through TestTpTakeLog (texts outside ASCII as
// \uXXXX); SetSettings accepts every account but "refuse". A few requests
// are answered through the events interface, so that a test of the whole
// host sees events travel: a message or details request for the account
// "echo", and a picture of more than 64 bytes, which is stored in the
// avatar cache and announced as the own avatar.
#include <cstdio>
#include <string>

#include "korvel_ext.h"

namespace {

// Lines from every instance in this library, kept until TestTpTakeLog takes them.
std::string g_log;

std::string T(const KrvChar* s) {
  std::string out;
  for (uint32_t i = 0, n = KrvExtStrLen(s); i < n; ++i) {
    if (s[i] >= 0x20 && s[i] < 0x7F) {
      out += static_cast<char>(s[i]);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", s[i]);
      out += buf;
    }
  }
  return out;
}

std::string N(uint64_t v) { return std::to_string(v); }

void Log(const std::string& line) { g_log += line + "\n"; }

class BridgeTransport final : public krvext::ExtensionTP {
 public:
  BridgeTransport(uint32_t id, IEventsTP* events) : id_(id), events_(events) {}
  int32_t QueryInterface(const void*, void**) override { return -1; }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void Tick() override {}
  // Answers with an empty list: header 0, count 0, no array.
  int32_t GetOptions(TExtOptionList* list) override {
    list->Header = 0;
    list->Count = 0;
    list->Options = nullptr;
    return 0;
  }
  // Logs header:count, then each option as [id/kind/value/name/text]; the null check keeps a list
  // without an array from being read. Returns 0 only for the account refuse.
  int32_t SetSettings(const TExtTranspSettings* s) override {
    std::string opts = N(s->Options.Header) + ":" + N(s->Options.Count);
    for (uint16_t i = 0; s->Options.Options != nullptr && i < s->Options.Count; ++i) {
      const TExtOption& o = s->Options.Options[i];
      opts += "[" + N(o.Id) + "/" + N(o.Kind) + "/" + N(o.Value) + "/" + T(o.Name) + "/" + T(o.Text) + "]";
    }
    Log("settings acc=" + T(s->AccountName) + " pass=" + T(s->Password) + " text=" + T(s->Text) +
        " value=" + N(s->Value) + " opts=" + opts);
    return T(s->AccountName) == "refuse" ? 0 : 1;
  }
  void Manage(const TExtTranspManage* m) override {
    Log("manage code=" + N(m->Code) + " status=" + N(m->Status) + " pic=" + N(m->StatusPic) +
        " text=" + T(m->StatusText));
  }
  void ContactAdded(const TTranspContact* c) override { LogContact("added", c); }
  void ContactUpdated(const TTranspContact* c) override { LogContact("updated", c); }
  void ContactDeleted(const TTranspContact* c) override { LogContact("deleted", c); }
  void AuthRequest(const TExtAuthMsg* m) override { LogAuth("authreq", m); }
  void AuthReply(const TExtAuthMsg* m) override { LogAuth("authreply", m); }
  void AuthRevoke(const TExtAuthMsg* m) override { LogAuth("authrevoke", m); }
  void SendMsg(const TExtMsg* m) override {
    Log("msg acc=" + T(m->Account) + " id=" + N(m->MsgId) + " text=" + T(m->Text) + " ack=" + N(m->AckRequest));
    // For echo, the same message goes back in through MsgIn with AckRequest cleared, so the host
    // sees an incoming message that asks for no ack.
    if (T(m->Account) == "echo") {
      TExtMsg back = *m;
      back.AckRequest = 0;
      events_->lpVtbl->MsgIn(events_, id_, &back);
    }
  }
  void SendMsgAck(const TExtMsgAck* a) override { Log("ack acc=" + T(a->Account) + " id=" + N(a->MsgId)); }
  void SendNotif(const TExtNotif* n) override {
    Log("notif acc=" + T(n->Account) + " type=" + N(n->NotifType) + " value=" + N(n->NotifValue));
  }
  void DetailsRequest(const TExtDetsReq* r) override {
    Log("details acc=" + T(r->Account) + " req=" + N(r->ReqId));
    // Only echo gets a reply: details with the account and the nick both set to the asked account,
    // and the request's id.
    if (T(r->Account) != "echo") return;
    TExtUserDets d{};
    d.Account = r->Account;
    d.ReqId = r->ReqId;
    d.Nick = r->Account;
    events_->lpVtbl->DetailsReply(events_, id_, &d, 0);
  }
  void Search(const TExtSrchReq* s) override {
    Log("search req=" + N(s->ReqId) + " acc=" + T(s->Account) + " email=" + T(s->Email) + " nick=" + T(s->Nick) +
        " country=" + N(s->CountryCode) + " gender=" + N(s->Gender) + " minage=" + N(s->MinAge) +
        " interests=" + T(s->Interests) + " online=" + N(s->OnlineOnly));
  }
  void UpdateDetails(const TExtUserDets* d) override {
    Log("update acc=" + T(d->Account) + " req=" + N(d->ReqId) + " nick=" + T(d->Nick) + " country=" +
        N(d->CountryCode) + " gender=" + N(d->Gender) + " birth=" + N(static_cast<uint64_t>(d->BirthDate)) +
        " position=" + T(d->Position));
  }
  // Pictures of 64 bytes or fewer are only logged. Larger ones go to the host's cache. On result
  // 0, the returned key is announced as the own avatar. The store result is sent as the reply in
  // every case, and then freed.
  void SetAvatar(const TExtAvatarPic* a) override {
    Log("avatar size=" + N(a->Size) + " data=" + (a->Data != nullptr ? "yes" : "null") + " hash=" + T(a->Hash) +
        " req=" + N(a->ReqId));
    if (a->Size <= 64) return;
    const TExtAvatarData data{a->Data, a->Size, a->Hash};
    TExtAvatarRes stored{};
    events_->lpVtbl->StoreAvatar(events_, id_, &data, &stored);
    if (stored.Result == 0) events_->lpVtbl->OwnAvatar(events_, id_, stored.Key);
    const TExtReqResult reply{stored.Result, a->ReqId};
    events_->lpVtbl->SetAvatarReply(events_, id_, &reply);
    KrvExtAvatarResFree(&stored);
  }
  void OwnPresRequest(const uint32_t* req_id) override { Log("ownpres req=" + N(*req_id)); }
  void TranspRequest(const uint32_t* req_id) override { Log("transp req=" + N(*req_id)); }

 private:
  void LogContact(const char* what, const TTranspContact* c) {
    Log(std::string(what) + " acc=" + T(c->Account) + " nick=" + T(c->Nick) + " group=" + T(c->Group) +
        " privacy=" + N(c->PrivacyType) + " auth=" + N(c->AuthFlag));
  }
  void LogAuth(const char* what, const TExtAuthMsg* m) {
    Log(std::string(what) + " acc=" + T(m->Account) + " reason=" + T(m->Reason) + " code=" + N(m->ReplyCode));
  }
  uint32_t refs_ = 1;
  uint32_t id_;
  IEventsTP* events_;
};

// Zero-filled transport parameters; the info points at them, so no names, status values or caps
// are set.
TExtParamsTP g_params{};

}  // namespace

KRV_EXT_EXPORT const TExtensionInfo* GetExtensionInfo_v2(void) {
  static TExtensionInfo info = [] {
    TExtensionInfo i{};
    i.ExtType = KRV_EXT_TYPE_TRANSPORT;
    // Bytes 0x10 + k, so this identifier differs from that of the test_ext_lib libraries.
    for (uint8_t k = 0; k < 16; ++k) i.ExtUUID[k] = static_cast<uint8_t>(0x10 + k);
    i.InfoName = KrvExtStrFromLatin1("Bridge test");
    i.Params = &g_params;
    return i;
  }();
  return &info;
}

KRV_EXT_EXPORT int32_t CreateExtenInstanceTP_v3(IExtensionTP** instance, uint32_t id, IEventsTP* events) {
  *instance = (new BridgeTransport(id, events))->ToC();
  return 0;
}

// The calls logged since the last read; reading empties the log.
KRV_EXT_EXPORT const char* TestTpTakeLog(void) {
  // swap hands the log to taken and the previous taken text to g_log, which clear then empties.
  // The returned pointer stays valid until the next call.
  static std::string taken;
  taken.swap(g_log);
  g_log.clear();
  return taken.c_str();
}
