// The limits page of the console: one box per protocol limit. A "*" mark
// means the limit counts bytes of UTF-8 text, "!" that it takes effect after
// a service restart.
#pragma once

#include <QWidget>

#include "console/f_set_fields.h"

namespace korvel::adm {

class TframeLimits : public TSetPage {
  Q_OBJECT

 public:
  TframeLimits(TConsoleHost& host, QWidget* parent = nullptr);
};

}  // namespace korvel::adm
