// What korvel-archive prints: a table for people, JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exthost/plugins/msgarchive/archive_record.h"

namespace korvel::archive {

// {"id", "time", "time_utc", "from", "to", "type", "text", "offline",
// "encrypted", "system", "system_class", "multiple_copy", "ack_requested",
// "transport_owner", "transport_uuid"}; the transport fields are null for
// messages that did not pass a transport.
nlohmann::json RecordToJson(const TArchiveRecord& r);
nlohmann::json RecordsToJson(const std::vector<TArchiveRecord>& records);

// One line per message under a header line; control characters in the
// text are shown escaped so every message stays on its line.
std::string RecordsToTable(const std::vector<TArchiveRecord>& records);

// "O" offline, "E" encrypted, "S" system, "M" multiple-message copy, "A"
// acknowledgement requested, "T" through a transport; "-" for none.
std::string FlagLetters(const TArchiveRecord& r);

}  // namespace korvel::archive
