// Arbitrary bytes as a serialized contact list: reading must never crash or
// read outside the bytes, what is written back must read back unchanged, and
// the list must survive being merged both as an account's own list and as
// the general list. The same bytes also go through the property checks of
// an add and an update.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/u_tarvo_utils.h"
#include "server/contacts/u_tarvo_cl.h"

using namespace korvel;

namespace {

std::string Item(uint16_t type, uint32_t id, uint32_t parent, const std::string& props) {
  return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(parent) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + props;
}

// A small list with a group chain, a contact and a note.
std::string SmallList() {
  return DWordToBytes(4) + Item(kItemGroup, 1, 0, MakeStld(kPropGroupName, "A")) +
         Item(kItemGroup, 2, 1, MakeStld(kPropGroupName, "B")) +
         Item(kItemContact, 3, 2,
              MakeStld(kPropAccount, "bob") + MakeStld(kPropContactName, "Bob") +
                  MakeStld(kPropPrivacy, std::string(1, '\0'))) +
         Item(kItemNote, 4, 0, MakeStld(kPropNoteName, "N") + MakeStld(kPropNoteType, std::string(1, '\0')));
}

TTarvoUserCL Record(std::string_view cl_data) {
  TTarvoUserCL r;
  r.CLData = TWideStr::FromBytes(cl_data);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const TServerParams params = DefaultServerParams();

  TTarvoCL cl(params);
  cl.Load(bytes);
  if (cl.Hash() != Md5(cl.Data())) abort();
  const std::string written = cl.Serialize();
  TTarvoCL again(params);
  if (again.Load(written) != TClRead::kOk || again.Serialize() != written) abort();

  // Merged into as an own list, and merged from as the general list.
  TTarvoCL small(params);
  small.Load(SmallList());
  TTarvoCL own(params);
  own.LoadAtLogin(Record(bytes), small);
  TTarvoCL other(params);
  other.LoadAtLogin(Record(SmallList()), cl);
  TTarvoUserCL changed = Record(SmallList());
  changed.GenCLChanged = 1;
  TTarvoCL reshaped(params);
  reshaped.LoadAtLogin(changed, cl);
  if (reshaped.Data() != reshaped.Serialize()) abort();

  // Every item of the read list deleted and moved; the same bytes as properties.
  for (const auto& it : cl.Items()) {
    const uint32_t id = it->id;
    if (cl.UpdateItem(id, it->parent ^ 1u, std::nullopt).code > 9) abort();
  }
  cl.RemoveEmptyGroups();
  while (cl.Size() > 0 && cl.DeleteItem(cl.Items().back()->id) == 0) {
  }
  if (size > 0) {
    const uint16_t type = static_cast<uint16_t>(data[0] % 5);
    if (small.AddItem(type, 0, bytes.substr(1)).code > 9) abort();
    if (small.UpdateItem(static_cast<uint32_t>(data[0] % 6), std::nullopt, bytes.substr(1)).code > 9) abort();
  }
  return 0;
}
