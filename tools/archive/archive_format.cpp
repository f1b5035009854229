/*
 * Renders archive records two ways. RecordsToJson wraps one RecordToJson object per record in
 * {"messages": [...]}. RecordsToTable lays records out in columns under a header line and ends
 * with a count line. Both take times from FormatArchiveTime: ISO form for JSON, plain UTC for the
 * table. The table passes each text through Escaped so every record stays on one line.
 */
#include "tools/archive/archive_format.h"

#include <algorithm>
#include <cstdio>

#include "tools/archive/archive_time.h"

namespace korvel::archive {
namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, so the byte is tested as unsigned; otherwise bytes from 0x80 up would be
    // negative, would be escaped as control characters and would break UTF-8 text. Example: ESC
    // (0x1B) becomes "\x1B".
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Padded(const std::string& s, size_t width) {
  // Never truncates: a longer value is returned whole and pushes the later columns right.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

std::string FlagLetters(const TArchiveRecord& r) {
  std::string f;
  if (r.offline) f += 'O';
  if (r.encrypted) f += 'E';
  if (r.system) f += 'S';
  if (r.multiple_copy) f += 'M';
  if (r.ack_requested) f += 'A';
  if (r.transport_uuid) f += 'T';
  return f.empty() ? "-" : f;
}

nlohmann::json RecordToJson(const TArchiveRecord& r) {
  nlohmann::json j;
  j["id"] = r.id;
  j["time"] = r.time;
  j["time_utc"] = FormatArchiveTime(r.time, true);
  j["from"] = r.sender;
  j["to"] = r.recipient;
  j["type"] = r.msg_type;
  j["text"] = r.text;
  j["offline"] = r.offline;
  j["encrypted"] = r.encrypted;
  j["system"] = r.system;
  j["system_class"] = r.system_class;
  j["multiple_copy"] = r.multiple_copy;
  j["ack_requested"] = r.ack_requested;
  // An empty optional becomes JSON null, so both transport keys are present in every object.
  j["transport_owner"] = r.transport_owner ? nlohmann::json(*r.transport_owner) : nlohmann::json(nullptr);
  j["transport_uuid"] = r.transport_uuid ? nlohmann::json(*r.transport_uuid) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json RecordsToJson(const std::vector<TArchiveRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const TArchiveRecord& r : records) list.push_back(RecordToJson(r));
  return nlohmann::json{{"messages", std::move(list)}};
}

std::string RecordsToTable(const std::vector<TArchiveRecord>& records) {
  // The widths start at the lengths of "FROM" and "TO" so the header fits. The time column is 19
  // wide, the length of "YYYY-MM-DD HH:MM:SS".
  size_t from_w = 4, to_w = 2;
  for (const TArchiveRecord& r : records) {
    from_w = std::max(from_w, r.sender.size());
    to_w = std::max(to_w, r.recipient.size());
  }
  std::string out = Padded("TIME (UTC)", 19) + "  " + Padded("FROM", from_w) + "  " + Padded("TO", to_w) +
                    "  FLAGS  TEXT\n";
  for (const TArchiveRecord& r : records) {
    out += FormatArchiveTime(r.time) + "  " + Padded(r.sender, from_w) + "  " + Padded(r.recipient, to_w) + "  " +
           Padded(FlagLetters(r), 5) + "  " + Escaped(r.text) + "\n";
  }
  // One record ends with "(1 message)"; any other count, 0 included, uses "messages".
  out += "(" + std::to_string(records.size()) + (records.size() == 1 ? " message)\n" : " messages)\n");
  return out;
}

}  // namespace korvel::archive
