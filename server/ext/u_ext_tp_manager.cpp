// The extension manager's transport operations: opening and closing
// instances, the transport list for clients and the forwarding of clients'
// requests.
#include <algorithm>

#include "core/u_ext_const.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "server/ext/u_tarvo_extman.h"

namespace korvel {

namespace {

// Builds one transport's STLD entry: texts in 1 to 4, the parameter in 5, all status values as
// 32-bit words concatenated in 6, and one byte per CapsA entry from 7 on.
std::string TransportEntry(const TTarvoExtTP& tp) {
  const TExtParamsTP& p = tp.Params();
  const TExtenPngRc& rc = tp.Resources();
  std::string e;
  AppendStld(e, 1, p.TranspName);
  AppendStld(e, 2, p.TranspCode);
  AppendStld(e, 3, p.TranspTitle);
  AppendStld(e, 4, p.TranspNote);
  AppendStld(e, 5, DWordToBytes(p.TranspParam));
  std::string values;
  for (uint32_t v : p.StatusValues) values += DWordToBytes(v);
  AppendStld(e, 6, values);
  for (size_t k = 0; k < p.CapsA.size(); ++k) AppendStld(e, static_cast<uint16_t>(7 + k), ByteToBytes(p.CapsA[k]));
  const bool pics = !rc.StatusPics.empty();
  // Additional status pictures are offered only when the first two CapsA bytes are both nonzero.
  // The resource version in 128 goes with any picture set that is sent.
  const bool addit = !rc.AdditStatusPics.empty() && p.CapsA[0] != 0 && p.CapsA[1] != 0;
  const bool custom = !rc.CustomStatusPics.empty();
  if (pics || addit || custom) AppendStld(e, 128, DWordToBytes(rc.ResVersion));
  if (pics) AppendStld(e, 129, rc.StatusPics);
  if (addit) AppendStld(e, 130, rc.AdditStatusPics);
  if (custom) AppendStld(e, 131, rc.CustomStatusPics);
  // CapsB and CapsC go out only once received, each at its own base number.
  if (p.CapsBReceived) {
    for (size_t k = 0; k < p.CapsB.size(); ++k) AppendStld(e, static_cast<uint16_t>(kTpCapsBWtld + k), ByteToBytes(p.CapsB[k]));
  }
  if (p.CapsCReceived) {
    for (size_t k = 0; k < p.CapsC.size(); ++k) AppendStld(e, static_cast<uint16_t>(kTpCapsCWtld + k), ByteToBytes(p.CapsC[k]));
  }
  return e;
}

}  // namespace

bool TTarvoExtman::OpenInstance(std::string_view uuid, uint32_t item_id, std::string_view owner, bool flush,
                                const TExtMoreInfo& more) {
  if (!MayUse(kExtTypeTransport, uuid, owner)) return false;
  TTarvoExtenClient* c = FindExtension(uuid);
  // The entry is added before the request goes out, so the host's reply, matched to the oldest
  // pending entry, finds it.
  instances_.Add(uuid, owner, item_id);
  std::string d;
  AppendWtld(d, 1, WordToBytes(more.ClientCode));
  AppendWtld(d, 2, more.ClientName);
  AppendWtld(d, 3, QWordToBytes(more.ClientVersion));
  AppendWtld(d, 4, more.ClientText1);
  c->Send(kBexExtCommon, kExtInstanceOpen, flush, 0, d);
  return true;
}

bool TTarvoExtman::CloseInstance(std::string_view uuid, std::string_view owner, bool flush, uint32_t item_id) {
  // Nothing is removed from the table here. True means the entry was found, whether or not a close
  // was sent.
  const TExtenObj* e = instances_.Find(uuid, owner, item_id);
  if (e == nullptr) return false;
  // An instance still opening has no id to name: the host's reply finds
  // the entry, and the owner's next requests find it without an item.
  if (TTarvoExtenClient* c = FindExtension(uuid); c != nullptr && e->InstanceId != 0) {
    c->Send(kBexExtCommon, kExtInstanceClose, flush, 0, MakeWtld(1, DWordToBytes(e->InstanceId)));
  }
  return true;
}

void TTarvoExtman::FlushExtension(std::string_view uuid) {
  if (TTarvoExtenClient* c = FindExtension(uuid)) c->Flush();
}

// Lists the transports the account may use among logged-in connections that are not closing,
// sorted by lower-cased info name, with ties keeping connection order. The result is a 32-bit
// count, then for each transport its UUID bytes, a 32-bit entry length and the entry. With no
// transport the result is an empty string, not a zero count.
std::string TTarvoExtman::TransportsForAccount(std::string_view account) {
  std::vector<const TTarvoExtenClient*> listed;
  for (auto& c : connections_) {
    if (c->LoggedIn() && !c->Closing() && c->ExtType() == kExtTypeTransport &&
        MayUse(kExtTypeTransport, c->ExtUUID(), account)) {
      listed.push_back(c.get());
    }
  }
  if (listed.empty()) return {};
  std::stable_sort(listed.begin(), listed.end(), [](const TTarvoExtenClient* a, const TTarvoExtenClient* b) {
    return LowerCase(a->Info().InfoName) < LowerCase(b->Info().InfoName);
  });
  std::string out = DWordToBytes(static_cast<uint32_t>(listed.size()));
  for (const TTarvoExtenClient* c : listed) {
    const std::string entry = TransportEntry(c->Transport());
    out += c->ExtUUID();
    out += DWordToBytes(static_cast<uint32_t>(entry.size()));
    out += entry;
  }
  return out;
}

// Find also matches entries still waiting for the host's reply, so those are filtered out here.
const TExtenObj* TTarvoExtman::OpenedInstance(std::string_view uuid, std::string_view owner, uint32_t item_id) const {
  const TExtenObj* e = instances_.Find(uuid, owner, item_id);
  return e != nullptr && e->Opened ? e : nullptr;
}

// The instance id goes first as wTLD 1 and the caller's fields follow unchanged. The send is
// always flushed and carries the client's request id.
bool TTarvoExtman::Forward(std::string_view uuid, std::string_view owner, uint32_t item_id, uint16_t subtype,
                           uint32_t request_id, std::string_view fields) {
  const TExtenObj* e = OpenedInstance(uuid, owner, item_id);
  TTarvoExtenClient* c = e != nullptr ? FindExtension(uuid) : nullptr;
  if (c == nullptr || c->ExtType() != kExtTypeTransport) return false;
  std::string d = MakeWtld(1, DWordToBytes(e->InstanceId));
  d += fields;
  c->Send(kBexExtTransport, subtype, true, request_id, d);
  return true;
}

// Null when the extension is not connected or is not a transport.
const TExtParamsTP* TTarvoExtman::TransportParams(std::string_view uuid) {
  const TTarvoExtenClient* c = FindExtension(uuid);
  return c != nullptr && c->ExtType() == kExtTypeTransport ? &c->Transport().Params() : nullptr;
}

}  // namespace korvel
