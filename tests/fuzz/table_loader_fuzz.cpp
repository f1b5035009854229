// Arbitrary bytes as a table file of each of the four types: loading must
// never crash or read outside the bytes, and every record kept must write
// back out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "userbase/u_base_files.h"

using namespace korvel;

namespace {

void LoadAs(std::string_view image, TTableType type) {
  TTableReader reader;
  if (reader.OpenImage(image, type) != TTableState::kSound) return;
  std::string_view rec;
  std::string out;
  TTarvoUser user;
  TClRecord cl;
  TMsgsRecord msgs;
  while (reader.Next(rec)) {
    out.clear();
    switch (type) {
      case TTableType::kUsers:
        if (ParseUserRecord(rec, user)) AppendUserRecord(out, user);
        break;
      case TTableType::kContactLists:
        if (ParseClRecord(rec, cl)) AppendClRecord(out, cl);
        break;
      case TTableType::kOfflineMsgs:
        if (ParseMsgsRecord(rec, msgs, kOfflineMsgsFields))
          AppendMsgsRecord(out, msgs, kOfflineMsgsFields);
        break;
      case TTableType::kOfflineAuth:
        if (ParseMsgsRecord(rec, msgs, kOfflineAuthFields))
          AppendMsgsRecord(out, msgs, kOfflineAuthFields);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  for (TTableType type : {TTableType::kUsers, TTableType::kContactLists, TTableType::kOfflineMsgs,
                          TTableType::kOfflineAuth}) {
    LoadAs(image, type);
  }
  return 0;
}
