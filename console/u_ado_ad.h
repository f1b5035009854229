// The owner of the directory import's worker: one query at a time in a
// thread of its own, its result handed back on the main thread, so the
// window never waits for the directory.
//
// On this system it is the LDAP import worker, not an ADO query (the query
// itself is admin/u_ldap_query); the unit keeps the import's usual name.
#pragma once

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <memory>
#include <thread>

#include "admin/u_ldap_query.h"

namespace korvel::adm {

class TAdsImport : public QObject {
  Q_OBJECT

 public:
  explicit TAdsImport(QObject* parent = nullptr);
  // Asks a running query to stop between pages and waits for it (its
  // network waits are bounded by the options' time-outs).
  ~TAdsImport() override;

  // False while the previous query runs; otherwise starts one.
  bool Start(const TLdapOptions& options);
  bool Running() const { return running_; }

 signals:
  // On the main thread; result.error is empty on success.
  void Finished(const korvel::adm::TLdapResult& result);

 private:
  void Done(const TLdapResult& result);

  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> stop_;
  bool running_ = false;
};

}  // namespace korvel::adm

Q_DECLARE_METATYPE(korvel::adm::TLdapResult)
