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

  // Panels (a page of two panels): items stand side by side while their
  // minimum widths fit, each takes its row's whole height and the rows
  // share the layout's height. Otherwise (a row of buttons or boxes) items
  // wrap when their preferred widths do not fit and keep their own height.
  void SetPanels(bool on) { panels_ = on; }

  void addItem(QLayoutItem* item) override;
  void AddLayout(QLayout* layout) {
    addChildLayout(layout);
    addItem(layout);
  }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override {
    return panels_ ? Qt::Horizontal | Qt::Vertical : Qt::Horizontal;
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
  // The width an item starts from before its row's spare width is shared.
  int BaseWidth(const QLayoutItem* item) const;

  // The space between items (horizontal) or rows (vertical).
  int Gap(QStyle::PixelMetric metric) const;

  QList<QLayoutItem*> items_;
  bool panels_ = false;
};

}  // namespace korvel::adm
