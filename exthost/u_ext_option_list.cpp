/*
 * Copies an option list out of library memory into owned UTF-8 strings and encodes it for the
 * server in the length-prefixed layout described with Encode.
 */
#include "exthost/u_ext_option_list.h"

#include <set>

#include "core/u_tarvo_utils.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

TOptionListCopy TOptionListCopy::From(const TExtOptionList& list) {
  TOptionListCopy copy;
  copy.header = list.Header;
  // With no option array, Count is ignored and only the header is kept.
  if (list.Options == nullptr) return copy;
  copy.options.reserve(list.Count);
  for (uint16_t i = 0; i < list.Count; ++i) {
    const TExtOption& o = list.Options[i];
    copy.options.push_back({o.Id, o.Kind, o.Value, KrvToUtf8(o.Name), KrvToUtf8(o.Text)});
  }
  return copy;
}

std::string TOptionListCopy::Encode() const {
  constexpr size_t kMaxField = 0xFFFF;
  std::string blocks;
  std::set<uint16_t> seen;
  uint32_t count = 0;
  for (const TOptionCopy& o : options) {
    if (o.name.size() > kMaxField || o.text.size() > kMaxField || count == kMaxField) break;
    // The id is marked seen before the size test, so when an id's first block is too long, later
    // blocks with that id are skipped as well.
    if (!seen.insert(o.id).second) continue;
    // The block length excludes its own u16 prefix: 11 fixed bytes plus name and text, so the name
    // "ab" with empty text gives 13.
    const size_t block_len = 2 + 1 + 4 + 2 + o.name.size() + 2 + o.text.size();
    if (block_len > kMaxField) continue;
    blocks += WordToBytes(static_cast<uint16_t>(block_len));
    blocks += WordToBytes(o.id);
    blocks += ByteToBytes(o.kind);
    blocks += DWordToBytes(o.value);
    blocks += WordToBytes(static_cast<uint16_t>(o.name.size()));
    blocks += o.name;
    blocks += WordToBytes(static_cast<uint16_t>(o.text.size()));
    blocks += o.text;
    ++count;
  }
  // The header is written even when no option survives, with a count of 0.
  return WordToBytes(header) + WordToBytes(static_cast<uint16_t>(count)) + blocks;
}

}  // namespace korvel::exthost
