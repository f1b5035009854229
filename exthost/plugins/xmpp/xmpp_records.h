// SDK records built from the UTF-8 fields of xmpp_stanza_map.h, owning their
// texts for the length of one event call, and the way back for requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel_ext.h"
#include "xmpp_stanza_map.h"
#include "xmpp_text.h"

namespace krvxmpp {

TContactFields ContactFromRecord(const TTranspContact& contact);

class TContactListRecord {
 public:
  explicit TContactListRecord(const std::vector<TContactFields>& contacts);
  const TExtContactList* Get() const { return &list_; }

 private:
  std::vector<TKrvText> texts_;
  std::vector<TTranspContact> records_;
  TExtContactList list_{};
};

class TPresenceRecord {
 public:
  TPresenceRecord(std::string_view account, uint32_t status, std::string_view status_text);
  const TExtContactPres* Get() const { return &record_; }

 private:
  TKrvText account_;
  TKrvText text_;
  TKrvText client_;
  TExtContactPres record_{};
};

class TMsgRecord {
 public:
  TMsgRecord(std::string_view account, uint32_t msg_id, std::string_view text);
  const TExtMsg* Get() const { return &record_; }

 private:
  TKrvText account_;
  TKrvText text_;
  TExtMsg record_{};
};

class TAuthRecord {
 public:
  TAuthRecord(std::string_view account, std::string_view reason, uint16_t reply_code);
  const TExtAuthMsg* Get() const { return &record_; }

 private:
  TKrvText account_;
  TKrvText reason_;
  TExtAuthMsg record_{};
};

}  // namespace krvxmpp
