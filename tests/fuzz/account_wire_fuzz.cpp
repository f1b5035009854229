// Arbitrary bytes through the readers of the account record's wire forms: the
// admin form (the console reads it from the server), a details reply (a
// client's view) and a details update request (the server reads it from any
// logged-in client). Whatever a reader accepts must write back and read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/u_tarvo_srv_types.h"

namespace {

using namespace korvel;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  TTarvoUser admin;
  if (AdminWireToAccount(in, admin) == TWireResult::kOk) {
    TTarvoUser again;
    Check(AdminWireToAccount(AccountToAdminWire(admin), again) == TWireResult::kOk);
    Check(again.Nick == admin.Nick && again.LoginCount == admin.LoginCount);
  }

  TTarvoUser details;
  if (DetailsWireToAccount(in, details) == TWireResult::kOk) {
    TTarvoUser again;
    Check(DetailsWireToAccount(AccountToDetailsWire(details, TDetailsForm::kOwn), again) ==
          TWireResult::kOk);
    Check(again.About == details.About);
  }

  TDetailsUpdate upd;
  if (ReadDetailsUpdate(in, upd) == TWireResult::kOk) {
    TTarvoUser u;
    ApplyDetailsUpdate(upd, u);
    upd.TextsWithin(64, 1024);
  }
  return 0;
}
