// TExtDLL: the one extension library of this host. Loads it and checks its
// exports, keeps a copy of its TExtensionInfo, owns its transport instances
// (ids 1, 2, 3, ... never reused) or its plugin object, and runs the
// periodic call. Every call into the library goes through here or through
// the interface pointers it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exthost/sdk/korvel_ext.h"
#include "exthost/u_ext_option_list.h"

namespace korvel::exthost {

// The host's copy of a TExtMoreInfo.
struct TMoreInfoCopy {
  uint16_t client_code = 19;
  std::string client_name;
  uint64_t client_version = 0;
  std::string client_text1;
};

struct TExtItem {
  uint32_t instance_id = 0;
  TMoreInfoCopy more_info;
  IExtensionTP* instance = nullptr;
};

enum class TCloseResult : uint16_t { kClosed = 0, kUnknown = 1, kFailed = 2 };

class TExtDLL {
 public:
  TExtDLL() = default;
  ~TExtDLL();  // releases the plugin and every instance (last first), unloads
  TExtDLL(const TExtDLL&) = delete;
  TExtDLL& operator=(const TExtDLL&) = delete;

  // True when the library loaded, GetExtensionInfo_v2 gave a record of kind
  // 1 or 2 and the create function of that kind exists.
  bool LoadLibrary(const std::string& path);
  const TExtensionInfo& Info() const { return info_; }
  uint16_t Kind() const { return info_.ExtType; }
  bool NeedTimer() const { return info_.NeedTimer != 0; }

  // Transports: a new instance, or 0 when the library failed it. options
  // receives what the instance published.
  uint32_t OpenInstance(const TMoreInfoCopy& more_info, IEventsTP* events, TOptionListCopy& options);
  const TExtItem* FindInstance(uint32_t instance_id) const;
  TCloseResult CloseInstance(uint32_t instance_id);
  size_t InstanceCount() const { return items_.size(); }

  // Plugins: creates the plugin object once; false when the library failed.
  bool CreatePlugin(IEventsPG* events);
  IExtensionPG* Plugin() const { return plugin_; }

  // The periodic call: the plugin's Tick, or every instance's in order.
  void Tick();

 private:
  void Unload();

  void* handle_ = nullptr;
  TExtensionInfo info_{};
  KrvCreateExtenInstanceTPFn create_tp_ = nullptr;
  KrvCreateExtenInstancePGFn create_pg_ = nullptr;
  std::vector<std::unique_ptr<TExtItem>> items_;
  uint32_t last_instance_id_ = 0;
  IExtensionPG* plugin_ = nullptr;
};

}  // namespace korvel::exthost
