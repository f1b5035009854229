// What the settings pages share: the binding of their boxes to server
// parameters (fill, collect, take results) and their captions, re-read when
// the language changes.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "console/u_console_host.h"

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;

namespace korvel::adm {

// The captions of a page: each is set again from the language by Apply.
class TCaptions {
 public:
  void Label(QLabel* label, int id, const char* fallback);  // gets ":" appended
  void Text(QLabel* label, int id, const char* fallback);   // as it is
  void Button(QAbstractButton* button, int id, const char* fallback);
  void Group(QGroupBox* box, int id, const char* fallback);
  void Hint(QWidget* widget, int id, const char* fallback);
  void Custom(std::function<void()> set) { setters_.push_back(std::move(set)); }
  void Apply() const;

 private:
  std::vector<std::function<void()>> setters_;
};

// Boxes bound to server parameters. The values the boxes were last filled
// from are kept so that results can put them back without the window.
class TParamFields {
 public:
  explicit TParamFields(TConsoleHost& host) : host_(host) {}

  // A digits-only box: rewritten to its decimal value on every edit.
  void Number(uint32_t wtld, QLineEdit* edit);
  void Text(uint32_t wtld, QLineEdit* edit, int max_length);
  void Flag(uint32_t wtld, QCheckBox* box);

  void Fill(const admin::TParamList& received);
  void Collect(const admin::TParamList& received, admin::TParamList& out);
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent);

 private:
  enum class TKind { kNumber, kText, kFlag };
  struct TField {
    uint32_t wtld;
    TKind kind;
    QLineEdit* edit;
    QCheckBox* box;
  };
  void Show(const TField& f, const admin::TParamList& values);
  void Changed();

  TConsoleHost& host_;
  std::vector<TField> fields_;
  admin::TParamList shown_;
  bool filling_ = false;
};

// Leaves the controls under root out of the common Apply's change tracking:
// they are no server parameters (an entry being typed, a transport's
// settings, which apply on their own).
void UntrackControls(QWidget* root);

// A settings page whose controls are all bound parameters.
class TSetPage : public QWidget, public TParamPage {
 public:
  TSetPage(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host), fields_(host) {}

  void Fill(const admin::TParamList& received) override { fields_.Fill(received); }
  void Collect(const admin::TParamList& received, admin::TParamList& out) override {
    fields_.Collect(received, out);
  }
  int TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) override {
    return fields_.TakeResults(results, sent);
  }
  void Texts() override { captions_.Apply(); }

 protected:
  TConsoleHost& host_;
  TParamFields fields_;
  TCaptions captions_;
};

}  // namespace korvel::adm
