// Arbitrary request data through the wTLD reader under each port's reading
// rules, and through the wTLD and sTLD list walkers; the results must agree
// with one another and every value must lie inside the data.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/u_wtld_reader.h"

namespace korvel {
namespace {

void Check(bool ok) {
  if (!ok) abort();
}

constexpr TWtldField kFields[] = {
    TWtldField::Byte(1),
    TWtldField::Word(2).Required(),
    TWtldField::DWord(3),
    TWtldField::QWord(4),
    TWtldField::Flag(5),
    TWtldField::Bytes(6, 2, 40).OnError(TWtldReaction::Answer(4)),
    TWtldField::Text(7, 0, 300).OnError(TWtldReaction::Close(10)),
    TWtldField::Bytes(8).OnError(TWtldReaction::Skip()),
};
// Every field skippable and nothing required: only the structure can fail.
constexpr TWtldField kLenient[] = {
    TWtldField::Word(2).OnError(TWtldReaction::Skip()),
    TWtldField::Text(7, 0, 3).OnError(TWtldReaction::Skip()),
};
constexpr TWtldSpec kSpecs[] = {
    {kFields},
    {kFields, TWtldReaction::Skip()},
    {kFields, TWtldReaction::Close(9), /*long_integers=*/true},
    {kLenient, TWtldReaction::Skip()},
    {},
};

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void WalkStld(std::string_view data) {
  TStldCursor c(data);
  size_t taken = 0;
  for (TStldItem it; c.Next(it);) {
    Check(Inside(it.value, data));
    taken += 4 + it.value.size();
  }
  Check(c.Broken() != (taken == data.size()));
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace korvel;
  if (size == 0) return 0;
  const TWtldSpec& spec = kSpecs[bytes[0] % std::size(kSpecs)];
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  TWtldValues<std::size(kFields)> v;
  const TWtldResult r = ReadWtlds(data, spec, v);
  Check(r.Field() >= -1 && r.Field() < static_cast<int>(spec.fields.size()));
  if (r.Ok()) {
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      const TWtldField& f = spec.fields[i];
      if (f.required) Check(v.Has(i));
      if (!v.Has(i)) continue;
      const std::string_view b = v.Bytes(i);
      Check(Inside(b, data));
      if (f.kind == TWtldKind::kBytes || f.kind == TWtldKind::kText) {
        Check(b.size() >= f.min_len && b.size() <= f.max_len);
      }
      if (f.kind == TWtldKind::kFlag) Check(b.empty());
      if (f.kind == TWtldKind::kWord) Check(spec.long_integers ? b.size() >= 2 : b.size() == 2);
    }
  }
  if (spec.fields.empty()) Check(r.Ok() == data.empty());

  // The list walker sees the same structure the reader judged.
  TWtldCursor cursor(data);
  for (TWtldItem it; cursor.Next(it);) {
    Check(Inside(it.value, data));
    WalkStld(it.value);
  }
  Check(cursor.Done() || !cursor.Fault().Ok());
  if (&spec == &kSpecs[3]) Check(r == cursor.Fault());
  if (r.IsClose() && r.Value() == 0) Check(cursor.Fault() == r);
  WalkStld(data);
  return 0;
}
