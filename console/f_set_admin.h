// Server sub-page: the admin listener and its key.
#pragma once

#include "console/f_set_fields.h"

namespace korvel::adm {

class TframeSetAdmin : public TSetPage {
 public:
  TframeSetAdmin(TConsoleHost& host, QWidget* parent = nullptr);
};

}  // namespace korvel::adm
