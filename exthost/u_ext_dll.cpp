/*
 * Wraps the dynamically loaded extension. LoadLibrary resolves the info export and the create
 * function for the library's kind. OpenInstance and CloseInstance manage the transport instances
 * in items_, CreatePlugin makes the single plugin object, and Tick drives whichever of the two
 * exists. Each call into library code runs through Guarded, so a thrown exception counts as
 * failure. Unload runs in the destructor and at the start of each load, and it releases the plugin
 * and instances before the library is closed.
 */
#include "exthost/u_ext_dll.h"

#include <dlfcn.h>

#include <algorithm>

namespace korvel::exthost {

namespace {

// A C++ exception thrown inside the library counts as the call failing; it
// must never unwind through the host's loop.
template <typename F>
bool Guarded(F&& call) {
  try {
    call();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

TExtDLL::~TExtDLL() { Unload(); }

bool TExtDLL::LoadLibrary(const std::string& path) {
  // Any earlier library and its objects go first, so a failed load leaves nothing loaded.
  Unload();
  // RTLD_NOW binds every symbol at load, so an unresolved dependency fails here rather than at a
  // later call; RTLD_LOCAL keeps the library's symbols from other libraries.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return false;
  auto get_info = reinterpret_cast<KrvGetExtensionInfoFn>(dlsym(handle_, "GetExtensionInfo_v2"));
  const TExtensionInfo* info = nullptr;
  if (get_info == nullptr || !Guarded([&] { info = get_info(); }) || info == nullptr) {
    Unload();
    return false;
  }
  // The record is copied, so Info and Kind need no further call into the library.
  info_ = *info;
  if (info_.ExtType == KRV_EXT_TYPE_TRANSPORT) {
    create_tp_ = reinterpret_cast<KrvCreateExtenInstanceTPFn>(dlsym(handle_, "CreateExtenInstanceTP_v3"));
  } else if (info_.ExtType == KRV_EXT_TYPE_PLUGIN) {
    create_pg_ = reinterpret_cast<KrvCreateExtenInstancePGFn>(dlsym(handle_, "CreateExtenInstancePG_v2"));
  }
  // A kind other than transport or plugin looks up nothing and fails here, as does a missing
  // create export.
  if (create_tp_ == nullptr && create_pg_ == nullptr) {
    Unload();
    return false;
  }
  return true;
}

uint32_t TExtDLL::OpenInstance(const TMoreInfoCopy& more_info, IEventsTP* events, TOptionListCopy& options) {
  options = {};
  if (create_tp_ == nullptr) return 0;
  auto item = std::make_unique<TExtItem>();
  // The id is taken before creation, so a failed open still uses up its number, and ids are never
  // reused.
  item->instance_id = ++last_instance_id_;
  item->more_info = more_info;
  if (item->more_info.client_code == 0) item->more_info.client_code = 19;
  // raw stays valid after the move because the vector holds the unique_ptr, not the item itself.
  TExtItem* raw = item.get();
  // Listed before the create call: the library may ask for its client
  // description from inside it.
  items_.push_back(std::move(item));
  const uint32_t id = raw->instance_id;
  bool created = false;
  const bool no_throw = Guarded([&] {
    IExtensionTP* instance = nullptr;
    const int32_t rc = create_tp_(&instance, id, events);
    // The pointer is recorded even when rc is nonzero, so the failure path can release whatever
    // the library handed out.
    raw->instance = instance;
    if (rc != 0 || instance == nullptr) return;
    TExtOptionList list{};
    if (instance->lpVtbl->GetOptions(instance, &list) != 0) return;
    options = TOptionListCopy::From(list);
    created = true;
  });
  // Failure covers a throw, a nonzero rc, a null instance and a GetOptions error. The item leaves
  // the list before Release runs.
  if (!no_throw || !created) {
    IExtensionTP* instance = raw->instance;
    items_.erase(std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.get() == raw; }));
    if (instance != nullptr) Guarded([&] { instance->lpVtbl->Release(instance); });
    options = {};
    return 0;
  }
  return id;
}

const TExtItem* TExtDLL::FindInstance(uint32_t instance_id) const {
  for (const auto& item : items_) {
    if (item->instance_id == instance_id) return item.get();
  }
  return nullptr;
}

TCloseResult TExtDLL::CloseInstance(uint32_t instance_id) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const auto& i) { return i->instance_id == instance_id; });
  // An unknown id, including one already closed, leaves the list untouched.
  if (it == items_.end()) return TCloseResult::kUnknown;
  IExtensionTP* instance = (*it)->instance;
  // The item is removed before Release, so it is gone even when Release throws and kFailed is
  // returned.
  items_.erase(it);
  return Guarded([&] { instance->lpVtbl->Release(instance); }) ? TCloseResult::kClosed
                                                                 : TCloseResult::kFailed;
}

bool TExtDLL::CreatePlugin(IEventsPG* events) {
  // A second call returns false and keeps the first plugin object.
  if (create_pg_ == nullptr || plugin_ != nullptr) return false;
  IExtensionPG* plugin = nullptr;
  int32_t rc = -1;
  if (!Guarded([&] { rc = create_pg_(&plugin, events); }) || rc != 0 || plugin == nullptr) return false;
  plugin_ = plugin;
  return true;
}

void TExtDLL::Tick() {
  // create_tp_ is set only for transports, so a plugin library has no instances and its Tick
  // replaces the instance walk.
  if (plugin_ != nullptr) {
    Guarded([&] { plugin_->lpVtbl->Tick(plugin_); });
    return;
  }
  // Ids, not positions: an instance is never closed from inside its Tick,
  // but a copy keeps the walk safe whatever the library does.
  std::vector<uint32_t> ids;
  for (const auto& item : items_) ids.push_back(item->instance_id);
  for (uint32_t id : ids) {
    if (const TExtItem* item = FindInstance(id)) {
      IExtensionTP* instance = item->instance;
      Guarded([&] { instance->lpVtbl->Tick(instance); });
    }
  }
}

void TExtDLL::Unload() {
  if (plugin_ != nullptr) {
    IExtensionPG* plugin = plugin_;
    plugin_ = nullptr;
    Guarded([&] { plugin->lpVtbl->Release(plugin); });
  }
  // Instances are released newest first, each popped from the list before its Release.
  while (!items_.empty()) {
    IExtensionTP* instance = items_.back()->instance;
    items_.pop_back();
    if (instance != nullptr) Guarded([&] { instance->lpVtbl->Release(instance); });
  }
  // dlclose runs only after every object has been released, because their code lives in the
  // library.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  info_ = {};
  create_tp_ = nullptr;
  create_pg_ = nullptr;
}

}  // namespace korvel::exthost
