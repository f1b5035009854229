#include "console/u_box_width.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <string>

namespace korvel::adm {

namespace {

// QLineEdit keeps this much free on each side of its text, and one pixel
// for the cursor behind it (qlineedit_p.h).
constexpr int kLineEditSideMargin = 2;
constexpr int kCursorWidth = 1;

}  // namespace

void FitNumberBox(QLineEdit* edit, uint64_t max_value) {
  const QFontMetrics fm = edit->fontMetrics();
  int digit = 0;
  for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, fm.horizontalAdvance(QLatin1Char(c)));
  const int digits = static_cast<int>(std::to_string(max_value).size());
  const QMargins text = edit->textMargins();
  const QMargins frame = edit->contentsMargins();
  const int inner = digit * digits + 2 * kLineEditSideMargin + kCursorWidth + text.left() + text.right() +
                    frame.left() + frame.right();
  // The style adds its frame around the text, as for the box's own size hint.
  QStyleOptionFrame opt;
  opt.initFrom(edit);
  opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
  opt.midLineWidth = 0;
  opt.state |= QStyle::State_Sunken;
  const QSize outer = edit->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(inner, fm.height()), edit);
  edit->setMinimumWidth(outer.width());
}

}  // namespace korvel::adm
