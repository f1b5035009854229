// How the messaging server describes itself as a systemd service; the
// command line and the unit writing are shared (core/u_svc_unit).
#include "server/u_korvel_svc.h"

namespace korvel {

const TSvcUnit kKorvelSvcUnit{
    .program = "KorvelSrv32",
    .unit_name = kServiceUnitName,
    .description = "Instant messaging service",
    .what = "Without arguments the messaging server runs in the foreground until it\n"
            "receives SIGTERM or SIGINT. Its settings, data and logs live beside the\n"
            "program.",
};

}  // namespace korvel
