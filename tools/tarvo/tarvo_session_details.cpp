// tarvo's commands of user details, search, password and avatars
// (families 0x0005 and 0x0006), on the session of tarvo_session.cpp.
#include <cstdio>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tools/tarvo/tarvo_format.h"
#include "tools/tarvo/tarvo_session.h"

namespace korvel::tarvo {

namespace {

using client::TBex;
using client::TWait;

// Used for replies that fail to parse; gives the same connection exit status that Exchange uses
// for them.
TCmdResult Malformed(std::string_view what) { return {kExitConnection, "malformed reply to " + std::string(what)}; }

// Reads a whole file of at most max bytes; an error text otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t max, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  size_t n;
  // Bounded: one byte past the limit is enough to know it is too large.
  while (data.size() <= max && (n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at end of file and on an error, and ferror tells the two apart. At most
  // max + sizeof buf bytes are ever read: with max 100, a first read of 8192 bytes already ends
  // the loop.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) error = "cannot read " + path;
  // The size error is set only when reading succeeded, so exactly one reason is reported.
  if (!failed && data.size() > max) error = path + " is larger than " + std::to_string(max) + " bytes";
  if (!error.empty()) return std::nullopt;
  return data;
}

bool WriteFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The result of fclose counts too, because buffered data may fail to reach the file only when it
  // is flushed on closing.
  return std::fclose(f) == 0 && written;
}

}  // namespace

// ---- Details ---------------------------------------------------------------------

TCmdResult TTarvoSession::Details(std::string_view account) {
  const char* what = "the details request";
  TBex reply;
  if (TCmdResult r = Ask(kBexDetails, kDetRequest, client::DetailsRequest(account), kDetReply, what, reply); !r.Ok()) {
    return r;
  }
  // Events are printed before the reply is parsed, so they appear even when the reply turns out
  // malformed.
  PrintQueuedEvents();
  const auto d = client::ParseDetailsReply(reply.data);
  if (!d) return Malformed(what);
  // A nonzero result is the server declining, reported with its text instead of an empty detail
  // list.
  if (d->result != 0) {
    return {kExitRefused, "no details of " + SafeText(account) + ": " + client::DetailsResultText(d->result)};
  }
  std::string text = FormatDetails(d->user);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Print(text);
  return {};
}

TCmdResult TTarvoSession::SetDetails(const TDetailsUpdate& upd) {
  // A text over the server's limit would close the connection: ask first.
  TBex reply;
  // The limits are asked for on every call and not cached.
  if (TCmdResult r = Ask(kBexDetails, kDetParamsRequest, {}, kDetParams, "the details parameters", reply); !r.Ok()) {
    return r;
  }
  const auto params = client::ParseDetailsParams(reply.data);
  if (!params) return Malformed("the details parameters");
  // The lengths are checked locally against the server's limits. A value that is too long counts
  // as a usage error, since it came from the command line.
  if (!upd.TextsWithin(params->max_field_len, params->max_about_len)) {
    return {kExitUsage, "a detail is too long: the server takes " + std::to_string(params->max_field_len) +
                            " bytes per detail, " + std::to_string(params->max_about_len) + " for --about"};
  }
  uint16_t code = 0;
  // The details are stored for account_, the account this session logged in as.
  TCmdResult r = Exchange(kBexDetails, kDetUpdate, client::DetailsUpdateRequest(account_, upd), kDetUpdateReply,
                          "the details update", &code);
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  if (code != 0) return {kExitRefused, "details not stored: " + client::DetailsUpdateResultText(code)};
  Print("details stored");
  return {};
}

// ---- Search ---------------------------------------------------------------------

TCmdResult TTarvoSession::Search(const TSearchRequest& criteria, bool all) {
  const char* what = "the search";
  const std::string body = client::SearchRequest(criteria);
  // The server pages on when the identical search comes again, and starts
  // over after the last page; the count of hits shown follows it.
  if (body != last_search_ || last_search_shown_ >= last_search_total_) last_search_shown_ = 0;
  last_search_ = body;
  const uint32_t start = last_search_shown_;
  uint32_t shown = start;
  uint32_t total = 0;
  // If kSearchHitsPerPage is 30, a total of 65 allows 65 / 30 + 1 = 3 requests, enough for pages
  // of 30, 30 and 5; this bounds the loop however the server answers.
  uint32_t max_requests = 1;  // set from the first answer's total
  for (uint32_t request = 0; request < max_requests; ++request) {
    const uint32_t id = client_.Send(kBexDetails, kDetSearch, body);
    if (id == 0) return Lost(TWait::kEnded, what);
    auto mine = [id](const TBex& b) { return b.request_id == id && b.Is(kBexDetails, kDetSearchReply); };
    std::vector<TBex> replies;
    TBex end;
    // A malformed reply ends the answer too, so that it is reported at once.
    const TWait w = client_.Collect(
        mine,
        [&](const TBex& b) {
          if (!mine(b)) return false;
          const auto h = client::ParseSearchReply(b.data);
          return !h || h->last;
        },
        settings_.timeout, &replies, &end);
    if (w != TWait::kOk) return Lost(w, what);
    replies.push_back(std::move(end));
    PrintQueuedEvents();
    uint32_t page = 0;
    for (const TBex& b : replies) {
      const auto h = client::ParseSearchReply(b.data);
      if (!h) return Malformed(what);
      if (h->result == 0) {
        Print(FormatSearchHit(*h));
        ++page;
      } else if (h->result == client::kSearchRefusedByCounter && shown + page > start) {
        return {kExitRefused, "stopped after " + std::to_string(shown + page) + " of " + std::to_string(total) +
                                  " accounts: " + client::SearchResultText(h->result)};
      } else if (h->result != 1) {
        return {kExitRefused, "search refused: " + client::SearchResultText(h->result)};
      }
      // The total is taken only from a last reply that is itself a hit; otherwise it stays 0 and
      // the loop below ends.
      if (h->last && h->result == 0) total = h->total;
    }
    shown += page;
    last_search_shown_ = shown;
    last_search_total_ = total;
    if (request == 0) max_requests = total / client::kSearchHitsPerPage + 1;
    // Without all, only one request is made. A page without hits, or reaching the total, also ends
    // the paging.
    if (!all || page == 0 || shown >= total) break;
  }
  if (shown == start) {
    Print("nothing found");
    // Setting the total to 0 makes the next identical search start from the first hit again.
    last_search_total_ = 0;
  } else if (start > 0) {
    Print("hits " + std::to_string(start + 1) + " to " + std::to_string(shown) + " of " + std::to_string(total) +
          " shown" + (shown < total ? "; repeat the search for more" : ""));
  } else if (shown < total) {
    Print(std::to_string(shown) + " of " + std::to_string(total) +
          " accounts shown; --all shows the rest (in the shell, repeating the search pages on)");
  } else {
    Print(std::to_string(total) + (total == 1 ? " account" : " accounts") + " found");
  }
  return {};
}

// ---- Password ---------------------------------------------------------------------

TCmdResult TTarvoSession::ChangePassword(std::string_view new_password) {
  uint16_t code = 0;
  // The session's current password goes along with the new one. password_ is replaced only after
  // the server accepts, so a later change in the same session sends the right current password.
  TCmdResult r = Exchange(kBexDetails, kDetChangeSecure,
                          client::ChangeSecureRequest(account_, password_, std::nullopt, std::string(new_password)),
                          kDetChangeSecureReply, "the password change", &code);
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  if (code != 0) return {kExitRefused, "password not changed: " + client::ChangeSecureResultText(code)};
  password_ = std::string(new_password);
  Print("password changed");
  return {};
}

// ---- Avatars -------------------------------------------------------------------------

TCmdResult TTarvoSession::SetAvatar(const std::string& path) {
  std::string error;
  // The picture must fit one BEX with its hash; the server's own limit is
  // usually far lower and answered with a result.
  const auto picture = ReadSmallFile(path, kMaxBexDataLen - 64, error);
  if (!picture) return {kExitUsage, error};
  // AnnounceClient advertises the avatar capability; each avatar command calls it before its first
  // avatar request.
  if (TCmdResult r = AnnounceClient(); !r.Ok()) return r;
  uint16_t code = 0;
  TCmdResult r = Exchange(kBexAvatars, kAvSet, client::SetAvatarRequest(*picture), kAvSetReply, "setting the avatar",
                          &code);
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  if (code != 0) return {kExitRefused, "avatar not set: " + client::SetAvatarResultText(code)};
  // The hash printed is the MD5 of the file's bytes, computed locally and shown in hex.
  Print("avatar set: " + BytesToHex(Md5(*picture)));
  return {};
}

TCmdResult TTarvoSession::RemoveAvatar() {
  if (TCmdResult r = AnnounceClient(); !r.Ok()) return r;
  uint16_t code = 0;
  TCmdResult r = Exchange(kBexAvatars, kAvSet, client::RemoveAvatarRequest(), kAvSetReply, "removing the avatar", &code);
  if (!r.Ok()) return r;
  PrintQueuedEvents();
  if (code != 0) return {kExitRefused, "avatar not removed: " + client::SetAvatarResultText(code)};
  Print("avatar removed");
  return {};
}

TCmdResult TTarvoSession::GetAvatar(std::string_view target, const std::string& out_path) {
  if (TCmdResult r = AnnounceClient(); !r.Ok()) return r;
  // The hash comes from one of three places: the target itself when it parses as a hash, the
  // server's parameters for the own account, or the presence seen for a contact.
  std::optional<std::string> hash = client::ParseAvatarHash(target);
  if (!hash && SameTextNoCase(target, account_)) {
    TBex reply;
    if (TCmdResult r = Ask(kBexAvatars, kAvParamsRequest, {}, kAvParams, "the avatar parameters", reply); !r.Ok()) {
      return r;
    }
    const auto params = client::ParseAvatarParams(reply.data);
    if (!params) return Malformed("the avatar parameters");
    // An empty own hash in the parameters means the account has no avatar set.
    if (params->own_hash.empty()) return {kExitRefused, "you have no avatar"};
    hash = params->own_hash;
  } else if (!hash) {
    // A contact's hash comes with its presence, which activation brings.
    if (!presence_started_) {
      // Starting presence here also announces the client again, which does nothing when it was
      // already announced.
      if (TCmdResult r = StartPresence(std::nullopt); !r.Ok()) return r;
    }
    const auto it = avatars_.find(LowerCase(target));
    // An entry with an empty hash, from a contact online without an avatar, is treated like no
    // entry.
    if (it == avatars_.end() || it->second.empty()) {
      return {kExitRefused, "no avatar known for " + SafeText(target) +
                                " (it must be an authorised contact that is online with an avatar;"
                                " or give the 32 hexadecimal digits of the hash)"};
    }
    hash = it->second;
  }
  const char* what = "the avatar request";
  TBex reply;
  if (TCmdResult r = Ask(kBexAvatars, kAvRequest, client::AvatarRequest(*hash), kAvReply, what, reply); !r.Ok()) {
    return r;
  }
  PrintQueuedEvents();
  const auto a = client::ParseAvatarReply(reply.data);
  if (!a) return Malformed(what);
  // Result 1 means the server has no picture for that hash; any other nonzero result is shown as
  // its number.
  if (a->result == 1) return {kExitRefused, "the server has no avatar " + BytesToHex(*hash)};
  if (a->result != 0) return {kExitRefused, "avatar refused with code " + std::to_string(a->result)};
  // A failed write is reported after the picture was already received; the file may then exist
  // only partly.
  if (!WriteFile(out_path, a->picture)) return {kExitRefused, "cannot write " + out_path};
  Print("avatar " + BytesToHex(*hash) + " written to " + SafeText(out_path) + " (" + std::to_string(a->picture.size()) +
        " bytes)");
  return {};
}

}  // namespace korvel::tarvo
