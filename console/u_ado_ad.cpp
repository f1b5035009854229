// The LDAP import worker's thread and its hand-back to the main thread.
#include "console/u_ado_ad.h"

#include <QMetaObject>

namespace korvel::adm {

TAdsImport::TAdsImport(QObject* parent) : QObject(parent) { qRegisterMetaType<TLdapResult>(); }

TAdsImport::~TAdsImport() {
  if (stop_) stop_->store(true);
  if (worker_.joinable()) worker_.join();
}

bool TAdsImport::Start(const TLdapOptions& options) {
  if (running_) return false;
  if (worker_.joinable()) worker_.join();  // finished: its result was delivered
  running_ = true;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  worker_ = std::thread([this, options, stop = stop_] {
    TLdapResult result = RunLdapQuery(options, stop.get());
    if (stop->load()) return;  // the owner is going away
    // Queued to this object's thread; dropped by Qt if the object is gone.
    QMetaObject::invokeMethod(this, [this, r = std::move(result)] { Done(r); }, Qt::QueuedConnection);
  });
  return true;
}

void TAdsImport::Done(const TLdapResult& result) {
  if (worker_.joinable()) worker_.join();
  running_ = false;
  emit Finished(result);
}

}  // namespace korvel::adm
