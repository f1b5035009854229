// EXT_PARAMS, the extension's parameters as the host publishes them after
// login: the four info texts, then the kind's part (a plugin's wish for
// messages; a transport's texts, status values, capability bytes and the
// status-picture URLs of its rcurls.ini).
#pragma once

#include <string>

#include "exthost/sdk/korvel_ext.h"

namespace korvel::exthost {

// library_dir: the directory of the library, where rcurls.ini lives.
std::string BuildExtParams(const TExtensionInfo& info, const std::string& library_dir);

// The transport part alone (nothing when Params is null).
std::string BuildTransportParams(const TExtParamsTP* params, const std::string& library_dir);
// wTLD 128 to 131 from rcurls.ini; empty when the file is missing, unreadable
// or holds no usable line.
std::string BuildResourceWtlds(const std::string& rcurls_path);

}  // namespace korvel::exthost
