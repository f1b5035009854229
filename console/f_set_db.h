// Server sub-page: where the server keeps its database and its log files.
#pragma once

#include "console/f_set_fields.h"

namespace korvel::adm {

class TframeSetDb : public TSetPage {
 public:
  TframeSetDb(TConsoleHost& host, QWidget* parent = nullptr);
};

}  // namespace korvel::adm
