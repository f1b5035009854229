// Numeric boxes as wide as the largest value they hold, so that a layout
// never squeezes one into showing only the tail of a number.
#pragma once

#include <cstdint>

class QLineEdit;

namespace korvel::adm {

// Gives edit a minimum width that shows max_value whole in its font (every
// digit counted as wide as the font's widest, so any value of that length
// fits too).
void FitNumberBox(QLineEdit* edit, uint64_t max_value);

}  // namespace korvel::adm
