/*
 * Converts libstrophe stanzas into plain UTF-8 field structs and builds outgoing stanzas from such
 * fields. Parsers read attributes and the text of the first matching child, turn absent ones into
 * "", and keep no stanza pointers. Builders make a new tree in ctx, attach each child to its
 * parent, and return the top stanza. JIDs put into outgoing stanzas are reduced to bare JIDs.
 */
#include "xmpp_stanza_map.h"

namespace krvxmpp {
namespace {

constexpr const char* kRosterNs = "jabber:iq:roster";

std::string Attr(xmpp_stanza_t* stanza, const char* name) {
  const char* v = stanza ? xmpp_stanza_get_attribute(stanza, name) : nullptr;
  return v ? v : "";
}

// The text of the named child, or "".
std::string ChildText(xmpp_stanza_t* stanza, const char* name) {
  xmpp_stanza_t* child = xmpp_stanza_get_child_by_name(stanza, name);
  if (child == nullptr) return "";
  // libstrophe returns a newly allocated copy. It is copied into the std::string and then freed
  // with the stanza's context.
  char* text = xmpp_stanza_get_text(child);
  if (text == nullptr) return "";
  std::string out = text;
  xmpp_free(xmpp_stanza_get_context(stanza), text);
  return out;
}

// Adds <name>text</name> to parent.
void AddTextChild(xmpp_ctx_t* ctx, xmpp_stanza_t* parent, const char* name, std::string_view text) {
  xmpp_stanza_t* child = xmpp_stanza_new(ctx);
  xmpp_stanza_set_name(child, name);
  xmpp_stanza_t* body = xmpp_stanza_new(ctx);
  xmpp_stanza_set_text_with_size(body, text.data(), text.size());
  // With 0 the child is attached without being cloned, so the parent's tree takes it over and is
  // released together with it.
  xmpp_stanza_add_child_ex(child, body, 0);
  xmpp_stanza_add_child_ex(parent, child, 0);
}

const char* PresenceType(TPresenceKind kind) {
  switch (kind) {
    case TPresenceKind::kUnavailable: return "unavailable";
    case TPresenceKind::kSubscribe: return "subscribe";
    case TPresenceKind::kSubscribed: return "subscribed";
    case TPresenceKind::kUnsubscribe: return "unsubscribe";
    case TPresenceKind::kUnsubscribed: return "unsubscribed";
    // Available and unknown kinds give no type attribute, and a presence without type means
    // available.
    case TPresenceKind::kAvailable:
    case TPresenceKind::kOther: break;
  }
  return nullptr;
}

}  // namespace

std::string BareJid(std::string_view jid) {
  // With no '/', find gives npos and the whole JID is kept; "a@b/phone" gives "a@b".
  return std::string(jid.substr(0, jid.find('/')));
}

std::string ResourceOf(std::string_view jid) {
  const size_t slash = jid.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(jid.substr(slash + 1));
}

TContactFields ContactFromRoster(const TRosterEntry& entry) {
  TContactFields c;
  c.account = BareJid(entry.jid);
  c.nick = entry.name;
  c.group = entry.group;
  // Only "to" and "both" let us see the contact's presence. "none", "from", "remove" or no
  // subscription at all set the flag.
  c.auth_flag = (entry.subscription == "to" || entry.subscription == "both") ? 0 : 1;
  return c;
}

bool RosterRemoves(const TRosterEntry& entry) { return entry.subscription == "remove"; }

std::vector<TRosterEntry> ParseRoster(xmpp_stanza_t* iq) {
  std::vector<TRosterEntry> out;
  xmpp_stanza_t* query = xmpp_stanza_get_child_by_name_and_ns(iq, "query", kRosterNs);
  if (query == nullptr) return out;
  for (xmpp_stanza_t* item = xmpp_stanza_get_children(query); item; item = xmpp_stanza_get_next(item)) {
    const char* name = xmpp_stanza_get_name(item);
    // Children without a name, or named other than item, are skipped, and so are items without a
    // jid. Only the first <group> child is read.
    if (name == nullptr || std::string_view(name) != "item") continue;
    TRosterEntry e;
    e.jid = Attr(item, "jid");
    if (e.jid.empty()) continue;
    e.name = Attr(item, "name");
    e.subscription = Attr(item, "subscription");
    e.ask = Attr(item, "ask");
    e.group = ChildText(item, "group");
    out.push_back(std::move(e));
  }
  return out;
}

xmpp_stanza_t* BuildRosterGet(xmpp_ctx_t* ctx, const char* id) {
  xmpp_stanza_t* iq = xmpp_iq_new(ctx, "get", id);
  xmpp_stanza_t* query = xmpp_stanza_new(ctx);
  xmpp_stanza_set_name(query, "query");
  xmpp_stanza_set_ns(query, kRosterNs);
  xmpp_stanza_add_child_ex(iq, query, 0);
  return iq;
}

xmpp_stanza_t* BuildRosterSet(xmpp_ctx_t* ctx, const char* id, const TContactFields& contact, bool remove) {
  xmpp_stanza_t* iq = xmpp_iq_new(ctx, "set", id);
  xmpp_stanza_t* query = xmpp_stanza_new(ctx);
  xmpp_stanza_set_name(query, "query");
  xmpp_stanza_set_ns(query, kRosterNs);
  xmpp_stanza_t* item = xmpp_stanza_new(ctx);
  xmpp_stanza_set_name(item, "item");
  xmpp_stanza_set_attribute(item, "jid", BareJid(contact.account).c_str());
  // A removal sends only jid and subscription="remove". Otherwise an empty nick or group is left
  // out rather than sent empty.
  if (remove) {
    xmpp_stanza_set_attribute(item, "subscription", "remove");
  } else {
    if (!contact.nick.empty()) xmpp_stanza_set_attribute(item, "name", contact.nick.c_str());
    if (!contact.group.empty()) AddTextChild(ctx, item, "group", contact.group);
  }
  xmpp_stanza_add_child_ex(query, item, 0);
  xmpp_stanza_add_child_ex(iq, query, 0);
  return iq;
}

TPresenceFields ParsePresence(xmpp_stanza_t* presence) {
  TPresenceFields p;
  p.from = Attr(presence, "from");
  const std::string type = Attr(presence, "type");
  // A presence without type is available. Types not listed here, such as "error" or "probe",
  // become kOther.
  if (type.empty()) p.kind = TPresenceKind::kAvailable;
  else if (type == "unavailable") p.kind = TPresenceKind::kUnavailable;
  else if (type == "subscribe") p.kind = TPresenceKind::kSubscribe;
  else if (type == "subscribed") p.kind = TPresenceKind::kSubscribed;
  else if (type == "unsubscribe") p.kind = TPresenceKind::kUnsubscribe;
  else if (type == "unsubscribed") p.kind = TPresenceKind::kUnsubscribed;
  else p.kind = TPresenceKind::kOther;
  p.show = ChildText(presence, "show");
  p.status = ChildText(presence, "status");
  return p;
}

uint32_t StatusFromShow(std::string_view show) {
  if (show == "chat") return 3;   // FFC
  if (show == "away") return 7;   // Away
  if (show == "xa") return 8;     // N/A
  if (show == "dnd") return 10;   // DND
  // Any other show, including none, is plain online.
  return kStatusOnline;
}

std::string ShowFromStatus(uint32_t status) {
  switch (status) {
    case 3: return "chat";
    // Several statuses share one show, so the mapping does not round-trip: 5 goes out as "away"
    // and comes back through StatusFromShow as 7. 0, 1, 2 and unlisted values give "" and go out
    // as plain online.
    case 4: case 5: case 6: case 7: return "away";
    case 8: return "xa";
    case 9: case 10: return "dnd";
    default: return "";
  }
}

xmpp_stanza_t* BuildStatusPresence(xmpp_ctx_t* ctx, uint32_t status, std::string_view text) {
  // Has neither to nor type, so it is an undirected available presence.
  xmpp_stanza_t* p = xmpp_presence_new(ctx);
  const std::string show = ShowFromStatus(status);
  if (!show.empty()) AddTextChild(ctx, p, "show", show);
  if (!text.empty()) AddTextChild(ctx, p, "status", text);
  return p;
}

xmpp_stanza_t* BuildPresenceTo(xmpp_ctx_t* ctx, TPresenceKind kind, std::string_view to, std::string_view text) {
  xmpp_stanza_t* p = xmpp_presence_new(ctx);
  if (const char* type = PresenceType(kind)) xmpp_stanza_set_type(p, type);
  xmpp_stanza_set_to(p, BareJid(to).c_str());
  if (!text.empty()) AddTextChild(ctx, p, "status", text);
  return p;
}

TMessageFields ParseMessage(xmpp_stanza_t* message) {
  TMessageFields m;
  m.from = Attr(message, "from");
  m.type = Attr(message, "type");
  m.body = ChildText(message, "body");
  return m;
}

bool IsPersonalText(const TMessageFields& m) {
  if (m.body.empty() || m.from.empty()) return false;
  // Groupchat, headline and error messages fail here, and so does any message lacking a body or a
  // sender.
  return m.type.empty() || m.type == "chat" || m.type == "normal";
}

xmpp_stanza_t* BuildChat(xmpp_ctx_t* ctx, std::string_view to, std::string_view body, const char* id) {
  xmpp_stanza_t* m = xmpp_message_new(ctx, "chat", BareJid(to).c_str(), id);
  // The body child is added even when body is empty.
  AddTextChild(ctx, m, "body", body);
  return m;
}

}  // namespace krvxmpp
