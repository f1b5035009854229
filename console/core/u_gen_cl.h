// The console's copy of the general contact list: groups and contacts in
// the serialized contact-list form the server stores in "gencl.tvc"
// (u32 count; per item u16 type, u32 id, u32 parent, u32 length, property
// sTLDs). Only groups and contacts are edited here; every other item and
// property read is written back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::adm {

inline constexpr uint16_t kGenClGroup = 1;
inline constexpr uint16_t kGenClContact = 2;

struct TGenClProp {
  uint16_t type = 0;
  std::string value;
};

struct TGenClItem {
  uint16_t type = 0;
  uint32_t id = 0;
  uint32_t parent = 0;
  std::vector<TGenClProp> props;

  const std::string* Prop(uint16_t type) const;
  void SetProp(uint16_t type, std::string value);
  // Group name, or a contact's shown name.
  std::string Name() const;
  std::string Account() const;  // contacts only
};

enum class TGenClResult : uint8_t {
  kOk,
  kBlank,      // a required text is blank
  kExists,     // a group of that name, or a contact of that account, is listed
  kBadParent,  // not a group, or inside the item being moved
  kNotFound,
};

class TGenCL {
 public:
  // False (and an empty list) when the bytes are not a whole list.
  bool Load(std::string_view bytes);
  std::string Serialize() const;
  // MD5 of the serialized form: what tells an edited list from the received one.
  std::string Digest() const;

  const std::vector<TGenClItem>& Items() const { return items_; }
  const TGenClItem* Find(uint32_t id) const;
  const TGenClItem* FindGroup(std::string_view name) const;
  const TGenClItem* FindContact(std::string_view account) const;
  bool Empty() const { return items_.empty(); }

  // The new item's id goes to *id when given.
  TGenClResult AddGroup(std::string_view name, uint32_t parent, uint32_t* id = nullptr);
  TGenClResult AddContact(std::string_view account, std::string_view name, uint32_t parent, uint32_t* id = nullptr);
  TGenClResult RenameGroup(uint32_t id, std::string_view name);
  TGenClResult RenameContact(uint32_t id, std::string_view name);
  // parent 0 is the top level.
  TGenClResult Move(uint32_t id, uint32_t parent);
  // Deletes the items and everything inside deleted groups.
  void Delete(const std::vector<uint32_t>& ids);
  void Clear() { items_.clear(); }

 private:
  uint32_t NewId() const;
  bool IsGroup(uint32_t id) const;
  // id lies inside (or is) the group `ancestor`.
  bool Inside(uint32_t id, uint32_t ancestor) const;

  std::vector<TGenClItem> items_;
};

}  // namespace korvel::adm
