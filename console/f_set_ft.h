// Server sub-page: file transfer between clients and the file proxy.
#pragma once

#include "console/f_set_fields.h"

namespace korvel::adm {

class TframeSetFt : public TSetPage {
 public:
  TframeSetFt(TConsoleHost& host, QWidget* parent = nullptr);
};

}  // namespace korvel::adm
