/*
 * Delivers the server's plugin-family message copies to a loaded plugin and answers the plugin's
 * calls back into the host. TPlugTextMsg::Read parses the wire fields into UTF-8. OnServerMessage
 * turns them into a TExtPlugTextMsg of newly allocated KrvStr texts, calls the plugin's OnMessage,
 * and frees those texts afterwards. GetServerInfo reports the version constants and the base and
 * log directories from the TSrvParams reference the host shares.
 */
#include "exthost/u_ext_plugin.h"

#include "core/u_ext_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

namespace {

// Runs once OnMessage has returned, so the plugin must not keep these text pointers past that
// call.
void FreeRecord(TExtPlugTextMsg& m) {
  for (KrvStr s : {m.FromAccount, m.ToAccount, m.MsgText, m.TranspOwner, m.TranspUUID}) KrvExtStrFree(s);
}

}  // namespace

TPlugTextMsg TPlugTextMsg::Read(std::string_view data) {
  const TWtldFields f(data, TWtldWidth::kAtLeast);
  TPlugTextMsg m;
  m.from_account = f.Text(kPlugFromWtld);
  m.to_account = f.Text(kPlugToWtld);
  m.msg_type = f.U32(kPlugTypeWtld);
  m.ack_request = f.Has(kPlugAckWtld);
  m.encrypted = f.Has(kPlugEncryptedWtld);
  m.system_msg = f.Has(kPlugSystemWtld);
  m.system_class = f.U8(kPlugSystemClassWtld);
  m.multiple_copy = f.Has(kPlugMultipleWtld);
  m.offline = f.Has(kPlugOfflineWtld);
  m.transp_owner = f.Text(kPlugTranspOwnerWtld);
  // The raw UUID bytes become hex; an absent field gives an empty string.
  m.transp_uuid = BytesToHex(f.Raw(kPlugTranspUuidWtld));
  const std::string_view raw_text = f.Raw(kPlugDataWtld);
  // Encrypted data need not be valid UTF-8, so it is carried as Base64; plain text is sanitised
  // before it is converted to UTF-16.
  m.msg_text = m.encrypted ? Base64Encode(raw_text) : SanitizeUtf8(raw_text);
  return m;
}

void TExtPlugin::OnServerMessage(const TBexView& bex) {
  if (bex.subtype != kPlugMessage) return;
  IExtensionPG* plugin = library_.Plugin();
  if (plugin == nullptr) return;  // not created yet: the copy is dropped
  const TPlugTextMsg m = TPlugTextMsg::Read(bex.data);
  // Value-initialised, so every field not set below is zero.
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
  // catch (...) only stops C++ exceptions thrown by the plugin; the texts below are freed in
  // either case.
  try {
    plugin->lpVtbl->OnMessage(plugin, &rec);
  } catch (...) {
    // The plugin's failure is its own; the host goes on.
  }
  FreeRecord(rec);
}

// No other interface is offered: any iid gets -1 and a null out pointer.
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
  // Both are new KrvStr values that belong to the receiver; nothing here frees them.
  info->BaseDir = KrvFromUtf8(server_.base_dir);
  info->LogDir = KrvFromUtf8(server_.log_dir);
}

}  // namespace korvel::exthost
