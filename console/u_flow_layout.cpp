#include "console/u_flow_layout.h"

#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace korvel::adm {

namespace {

// Hidden widgets take no room, as in the box layouts.
bool Shown(const QLayoutItem* item) { return !item->isEmpty(); }

// The width an item asks for, never below its minimum.
int WantedWidth(const QLayoutItem* item) {
  return std::clamp(item->sizeHint().width(), item->minimumSize().width(), item->maximumSize().width());
}

int ItemHeight(const QLayoutItem* item, int width) {
  if (item->hasHeightForWidth()) return std::max(item->heightForWidth(width), item->minimumSize().height());
  return item->sizeHint().height();
}

bool Expands(const QLayoutItem* item) { return (item->expandingDirections() & Qt::Horizontal) != 0; }

}  // namespace

int TFlowLayout::Gap(QStyle::PixelMetric metric) const {
  if (spacing() >= 0) return spacing();
  // Unset: the style's spacing, as the box layouts take it.
  if (const auto* outer = qobject_cast<const QLayout*>(parent())) return std::max(0, outer->spacing());
  const QWidget* owner = parentWidget();
  return owner != nullptr ? std::max(0, owner->style()->pixelMetric(metric, nullptr, owner)) : 0;
}

TFlowLayout::TFlowLayout(QWidget* parent) : QLayout(parent) {}

TFlowLayout::~TFlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void TFlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* TFlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

int TFlowLayout::heightForWidth(int width) const { return Arrange(QRect(0, 0, width, 0), false); }

QSize TFlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  int shown = 0;
  for (const QLayoutItem* item : items_) {
    if (!Shown(item)) continue;
    width += WantedWidth(item);
    height = std::max(height, item->sizeHint().height());
    ++shown;
  }
  width += std::max(0, shown - 1) * Gap(QStyle::PM_LayoutHorizontalSpacing);
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize TFlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) {
    if (Shown(item)) size = size.expandedTo(item->minimumSize());
  }
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void TFlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  Arrange(rect, true);
}

int TFlowLayout::BaseWidth(const QLayoutItem* item) const {
  return panels_ ? item->minimumSize().width() : WantedWidth(item);
}

int TFlowLayout::Arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int gap = Gap(QStyle::PM_LayoutHorizontalSpacing);
  const int row_gap = Gap(QStyle::PM_LayoutVerticalSpacing);

  // Rows first: an item goes on the next row when it does not fit beside
  // the ones before it.
  struct TPlaced {
    QLayoutItem* item;
    int width;
    int height;
  };
  std::vector<std::vector<TPlaced>> rows(1);
  int row_width = 0;
  for (QLayoutItem* item : items_) {
    if (!Shown(item)) continue;
    const int w = BaseWidth(item);
    if (!rows.back().empty() && row_width + gap + w > area.width()) {
      rows.emplace_back();
      row_width = 0;
    }
    row_width += (rows.back().empty() ? 0 : gap) + w;
    rows.back().push_back({item, w, 0});
  }
  if (rows.back().empty()) rows.pop_back();

  // Then widths: items that expand share what their row leaves over; none
  // is wider than the row unless its minimum demands it.
  std::vector<int> heights;
  int used = 0;
  for (auto& row : rows) {
    int taken = gap * static_cast<int>(row.size() - 1);
    for (const TPlaced& p : row) taken += p.width;
    const int expanding = static_cast<int>(std::count_if(row.begin(), row.end(), [](const TPlaced& p) {
      return Expands(p.item);
    }));
    const int spare = std::max(0, area.width() - taken);
    int given = 0;
    int height = 0;
    for (TPlaced& p : row) {
      if (expanding > 0 && Expands(p.item)) {
        // The last expanding item takes the rounding remainder.
        const int share = ++given == expanding ? spare - (spare / expanding) * (expanding - 1) : spare / expanding;
        p.width = std::min(p.width + share, p.item->maximumSize().width());
      }
      p.width = std::min(p.width, std::max(area.width(), p.item->minimumSize().width()));
      // Panels grow into the height they are given; they only need their minimum.
      p.height = panels_ && !p.item->hasHeightForWidth() ? p.item->minimumSize().height() : ItemHeight(p.item, p.width);
      height = std::max(height, p.height);
    }
    heights.push_back(height);
    used += height;
  }
  used += row_gap * std::max(0, static_cast<int>(rows.size()) - 1);

  if (apply) {
    // Filling: the rows share the height left below them and every item
    // takes its row's height.
    const int rest = panels_ && !rows.empty() ? std::max(0, area.height() - used) : 0;
    int y = area.y();
    for (size_t r = 0; r < rows.size(); ++r) {
      const int extra = r + 1 == rows.size() ? rest - (rest / static_cast<int>(rows.size())) * static_cast<int>(r)
                                             : rest / static_cast<int>(rows.size());
      const int row_height = heights[r] + extra;
      int x = area.x();
      for (const TPlaced& p : rows[r]) {
        p.item->setGeometry(QRect(x, y, p.width, panels_ ? row_height : p.height));
        x += p.width + gap;
      }
      y += row_height + row_gap;
    }
  }
  const QMargins m = contentsMargins();
  return used + m.top() + m.bottom();
}

}  // namespace korvel::adm
