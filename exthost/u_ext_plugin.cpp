#include "exthost/u_ext_plugin.h"

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

namespace {

constexpr uint16_t kPluginMessage = 0x0001;

void FreeRecord(TExtPlugTextMsg& m) {
  for (KrvStr s : {m.FromAccount, m.ToAccount, m.MsgText, m.TranspOwner, m.TranspUUID}) KrvExtStrFree(s);
}

}  // namespace

TPlugTextMsg TPlugTextMsg::Read(std::string_view data) {
  TPlugTextMsg m;
  std::string raw_text;
  TWtldCursor cursor(data);
  TWtldItem item;
  while (cursor.Next(item)) {
    const std::string_view v = item.value;
    switch (item.type) {
      case 1: m.from_account = SanitizeUtf8(v); break;
      case 2: m.to_account = SanitizeUtf8(v); break;
      case 3: if (v.size() >= 4) m.msg_type = LoadU32BE(v.data()); break;
      case 4: raw_text.assign(v); break;
      case 5: m.ack_request = true; break;
      case 6: m.encrypted = true; break;
      case 7: m.system_msg = true; break;
      case 8: if (!v.empty()) m.system_class = static_cast<uint8_t>(v[0]); break;
      case 9: m.multiple_copy = true; break;
      case 10: m.offline = true; break;
      case 11: m.transp_owner = SanitizeUtf8(v); break;
      case 12: m.transp_uuid = BytesToHex(v); break;
      default: break;
    }
  }
  m.msg_text = m.encrypted ? Base64Encode(raw_text) : SanitizeUtf8(raw_text);
  return m;
}

void TExtPlugin::OnServerMessage(const TBexView& bex) {
  if (bex.subtype != kPluginMessage) return;
  IExtensionPG* plugin = library_.Plugin();
  if (plugin == nullptr) return;  // not created yet: the copy is dropped
  const TPlugTextMsg m = TPlugTextMsg::Read(bex.data);
  TExtPlugTextMsg rec{};
  rec.FromAccount = KrvFromUtf8(m.from_account);
  rec.ToAccount = KrvFromUtf8(m.to_account);
  rec.MsgType = m.msg_type;
  rec.MsgText = KrvFromUtf8(m.msg_text);
  rec.AckRequest = m.ack_request;
  rec.Encrypted = m.encrypted;
  rec.SystemMsg = m.system_msg;
  rec.SystemClass = m.system_class;
  rec.MultipleCopy = m.multiple_copy;
  rec.Offline = m.offline;
  rec.TranspOwner = KrvFromUtf8(m.transp_owner);
  rec.TranspUUID = KrvFromUtf8(m.transp_uuid);
  try {
    plugin->lpVtbl->OnMessage(plugin, &rec);
  } catch (...) {
    // The plugin's failure is its own; the host goes on.
  }
  FreeRecord(rec);
}

int32_t TExtPlugin::QueryInterface(const void*, void** object) {
  if (object != nullptr) *object = nullptr;
  return -1;
}

void TExtPlugin::GetServerInfo(TExtSrvInfo* info) {
  if (info == nullptr) return;
  info->Version1 = KRV_EXT_SERVER_VERSION_1;
  info->Version2 = KRV_EXT_SERVER_VERSION_2;
  info->Version3 = KRV_EXT_SERVER_VERSION_3;
  info->Version4 = KRV_EXT_SERVER_VERSION_4;
  info->BaseDir = KrvFromUtf8(server_.base_dir);
  info->LogDir = KrvFromUtf8(server_.log_dir);
}

}  // namespace korvel::exthost
