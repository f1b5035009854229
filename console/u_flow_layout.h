// A layout that places its items left to right and starts a new row when the
// next item does not fit, so a row of buttons or boxes wraps on a narrow
// window instead of squeezing its captions.
#pragma once

#include <QLayout>
#include <QList>
#include <QStyle>

namespace korvel::adm {

class TFlowLayout : public QLayout {
 public:
  explicit TFlowLayout(QWidget* parent = nullptr);
  ~TFlowLayout() override;

  // Items take the whole height of their row, and the rows share the
  // layout's height (a page of two panels); otherwise each item keeps its
  // own height (a row of buttons).
  void SetFillHeight(bool on) { fill_height_ = on; }

  void addItem(QLayoutItem* item) override;
  void AddLayout(QLayout* layout) {
    addChildLayout(layout);
    addItem(layout);
  }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override {
    return fill_height_ ? Qt::Horizontal | Qt::Vertical : Qt::Horizontal;
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // One row of everything; the minimum is the widest item's minimum, alone
  // on its row.
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in rect (only measures when apply is false) and
  // returns the height used.
  int Arrange(const QRect& rect, bool apply) const;

  // The space between items (horizontal) or rows (vertical).
  int Gap(QStyle::PixelMetric metric) const;

  QList<QLayoutItem*> items_;
  bool fill_height_ = false;
};

}  // namespace korvel::adm
