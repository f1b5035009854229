#include "console/f_dir_import.h"

namespace korvel::adm {

TframeDirImport::TframeDirImport(QWidget* parent) : QWidget(parent) {}

void TframeDirImport::Texts() {}

}  // namespace korvel::adm
