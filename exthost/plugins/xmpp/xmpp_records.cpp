/*
 * Builds the SDK records the host reads from UTF-8 fields, and turns a host contact back into
 * UTF-8 fields. Each record class owns TKrvText holders whose KrvStr values its record points at,
 * so a record stays valid exactly as long as its object.
 */
#include "xmpp_records.h"

namespace krvxmpp {

TContactFields ContactFromRecord(const TTranspContact& contact) {
  TContactFields c;
  // Only the bare JID is kept, so "a@b/phone" becomes "a@b".
  c.account = BareJid(krvext::ToUtf8(contact.Account));
  c.nick = krvext::ToUtf8(contact.Nick);
  c.group = krvext::ToUtf8(contact.Group);
  c.privacy = contact.PrivacyType;
  c.auth_flag = contact.AuthFlag;
  return c;
}

TContactListRecord::TContactListRecord(const std::vector<TContactFields>& contacts) {
  // Three texts per contact. The records hold the KrvStr values rather than pointers to the
  // holders, so they stay valid even when texts_ moves its elements.
  texts_.reserve(contacts.size() * 3);
  records_.reserve(contacts.size());
  for (const TContactFields& c : contacts) {
    TTranspContact r{};
    r.Account = texts_.emplace_back(c.account).Get();
    r.Nick = texts_.emplace_back(c.nick).Get();
    r.Group = texts_.emplace_back(c.group).Get();
    r.PrivacyType = c.privacy;
    r.AuthFlag = c.auth_flag;
    records_.push_back(r);
  }
  list_.Count = static_cast<uint16_t>(records_.size());
  // An empty list goes out as Count 0 with Contacts NULL.
  list_.Contacts = records_.empty() ? nullptr : records_.data();
}

TPresenceRecord::TPresenceRecord(std::string_view account, uint32_t status, std::string_view status_text)
    : account_(account), text_(status_text), client_("XMPP") {
  record_.Account = account_.Get();
  record_.Status = status;
  record_.StatusPicDesc = text_.Get();
  record_.ClientType = 1;
  record_.ClientName = client_.Get();
}

TMsgRecord::TMsgRecord(std::string_view account, uint32_t msg_id, std::string_view text)
    : account_(account), text_(text) {
  record_.Account = account_.Get();
  record_.MsgId = msg_id;
  record_.Text = text_.Get();
}

TAuthRecord::TAuthRecord(std::string_view account, std::string_view reason, uint16_t reply_code)
    : account_(account), reason_(reason) {
  record_.Account = account_.Get();
  record_.Reason = reason_.Get();
  record_.ReplyCode = reply_code;
}

}  // namespace krvxmpp
