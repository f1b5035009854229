// Arbitrary bytes through the reader of requests routed between nodes (a
// node reads whatever arrives on its subject). Whatever it accepts must
// write back byte for byte and read back equal; it never reads out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/cluster/u_route_wire.h"

namespace {

using namespace korvel;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A NaN read from the bytes compares unequal to itself; the byte check
// covers those fields.
bool HasNan(const TRouteRequest& r) {
  auto nan = [](double d) { return d != d; };
  if (const auto* b = std::get_if<TRouteBan>(&r.Payload)) return nan(b->Ban.BanDate);
  if (const auto* p = std::get_if<TRoutePushes>(&r.Payload)) {
    for (const TPresencePush& x : p->Pushes) {
      if (nan(x.Status.OnlineSince) || nan(x.Status.RegTime)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  TRouteRequest req;
  const TRouteWireError e = ReadRouteRequest(in, req);
  TRouteEnvelope env;
  const TRouteWireError env_e = ReadRouteEnvelope(in, env);
  if (e != TRouteWireError::kOk) return 0;
  // A whole request's envelope reads alone too, the same.
  Check(env_e == TRouteWireError::kOk && env == req.Env);
  Check(PayloadMatchesKind(req));
  std::string out;
  Check(AppendRouteRequest(out, req) == TRouteWireError::kOk);
  // The reader is strict, so the writer gives back the very input.
  Check(out == in);
  TRouteRequest again;
  Check(ReadRouteRequest(out, again) == TRouteWireError::kOk);
  Check(again == req || HasNan(req));
  std::string twice;
  Check(AppendRouteRequest(twice, again) == TRouteWireError::kOk && twice == out);
  return 0;
}
