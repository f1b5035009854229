// Server sub-page: the client listeners, the browser port, registration
// and the server's options.
#pragma once

#include "console/f_set_fields.h"

namespace korvel::adm {

class TframeSetMain : public TSetPage {
 public:
  TframeSetMain(TConsoleHost& host, QWidget* parent = nullptr);
};

}  // namespace korvel::adm
