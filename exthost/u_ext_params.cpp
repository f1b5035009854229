/*
 * Builds the EXT_PARAMS byte string as a chain of wTLDs appended with AppendWtld. BuildExtParams
 * writes the four info texts as wTLD 1 to 4, then adds a part chosen by extension type. A
 * transport gets BuildTransportParams: its texts, parameter, status values and capability bytes,
 * with the status-picture lists that BuildResourceWtlds reads from rcurls.ini in the library
 * directory placed between the first and second capability sets. A plugin gets only its
 * WantMessages byte as wTLD 16.
 */
#include "exthost/u_ext_params.h"

#include <algorithm>
#include <cctype>

#include "core/u_ext_const.h"
#include "core/u_ini_file.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wide_str.h"
#include "exthost/u_ext_str.h"

namespace korvel::exthost {

namespace {

// At most this many keys are taken from each rcurls.ini section; keys after the tenth, in the
// order KeyNames returns them, are dropped.
constexpr size_t kMaxResourceKeys = 10;
// Limit in UTF-16 code units, not bytes, because the length is measured after Utf8ToUtf16.
constexpr size_t kMaxResourceLine = 2048;

// The cast to unsigned char keeps bytes above 0x7F from reaching std::isspace as negative values.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A line "number,URL" that names a PNG picture over plain HTTP.
bool UsableResourceLine(const std::string& line) {
  if (Utf8ToUtf16(line).size() > kMaxResourceLine) return false;
  const size_t comma = line.find(',');
  // A line with no comma, or one starting with it, has no number in front and is rejected.
  if (comma == std::string::npos || comma == 0) return false;
  int64_t number = 0;
  if (!TIniFile::ParseInt64(TrimBlanks(std::string_view(line).substr(0, comma)), number) || number == 0) {
    return false;
  }
  // Everything after the first comma is the URL, so any further commas stay inside it.
  std::string url(TrimBlanks(std::string_view(line).substr(comma + 1)));
  std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return std::tolower(c); });
  return url.starts_with("http://") && url.ends_with(".png");
}

}  // namespace

// The three sections become wTLD 129, 130 and 131 in order, each holding its usable "key,value"
// lines separated by CRLF.
std::string BuildResourceWtlds(const std::string& rcurls_path) {
  TIniFile ini;
  // Any load result other than kLoaded gives an empty result, so neither wTLD 128 nor any list is
  // written.
  if (ini.Load(rcurls_path) != TIniLoad::kLoaded) return {};
  static constexpr const char* kSections[] = {"Statuses", "AdditStPics", "CustomStPics"};
  std::string lists;
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string> keys = ini.KeyNames(kSections[i]);
    if (keys.size() > kMaxResourceKeys) keys.resize(kMaxResourceKeys);
    std::string joined;
    for (const std::string& key : keys) {
      const std::string line = key + "," + ini.ReadString(kSections[i], key, "");
      if (UsableResourceLine(line)) joined += line + "\r\n";
    }
    // Trimming removes the final "\r\n"; a section with no usable line gives empty text and writes
    // no wTLD.
    const std::string_view text = TrimBlanks(joined);
    if (!text.empty()) AppendWtld(lists, static_cast<uint32_t>(129 + i), text);
  }
  // wTLD 128, carrying the CurrentVersion value (0 when the key is missing), is written only when
  // at least one list exists, and it goes before the lists.
  if (lists.empty()) return {};
  return MakeWtld(128, DWordToBytes(ini.ReadUInt32("Resources", "CurrentVersion", 0))) + lists;
}

std::string BuildTransportParams(const TExtParamsTP* p, const std::string& library_dir) {
  std::string out;
  if (p == nullptr) return out;
  AppendWtld(out, 16, KrvToUtf8(p->TranspName));
  AppendWtld(out, 17, KrvToUtf8(p->TranspCode));
  AppendWtld(out, 18, KrvToUtf8(p->TranspTitle));
  AppendWtld(out, 19, KrvToUtf8(p->TranspNote));
  AppendWtld(out, 20, DWordToBytes(p->TranspParam));
  std::string statuses;
  for (uint32_t v : p->StatusValues) statuses += DWordToBytes(v);
  AppendWtld(out, 21, statuses);
  // The CapsA wTLD numbers 22 to 44 in order, as record byte indexes.
  static constexpr uint8_t kCapsAByteOf[23] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                               13, 14, 15, 16, 18, 1, 17, 19, 20, 21, 22};
  for (uint32_t i = 0; i < 23; ++i) AppendWtld(out, 22 + i, ByteToBytes(p->CapsA[kCapsAByteOf[i]]));
  out += BuildResourceWtlds(JoinPath(library_dir, "rcurls.ini"));
  if (p->CapsB != nullptr) {
    for (uint32_t i = 0; i < 24; ++i) AppendWtld(out, kTpCapsBWtld + i, ByteToBytes(p->CapsB[i]));
  }
  if (p->CapsC != nullptr) {
    for (uint32_t i = 0; i < 13; ++i) AppendWtld(out, kTpCapsCWtld + i, ByteToBytes(p->CapsC[i]));
  }
  return out;
}

std::string BuildExtParams(const TExtensionInfo& info, const std::string& library_dir) {
  std::string out;
  AppendWtld(out, 1, KrvToUtf8(info.InfoName));
  AppendWtld(out, 2, KrvToUtf8(info.InfoNote));
  AppendWtld(out, 3, KrvToUtf8(info.InfoText1));
  AppendWtld(out, 4, KrvToUtf8(info.InfoText2));
  if (info.ExtType == KRV_EXT_TYPE_TRANSPORT) {
    out += BuildTransportParams(static_cast<const TExtParamsTP*>(info.Params), library_dir);
  } else if (info.ExtType == KRV_EXT_TYPE_PLUGIN && info.Params != nullptr) {
    AppendWtld(out, 16, ByteToBytes(static_cast<const TExtParamsPG*>(info.Params)->WantMessages));
  }
  return out;
}

}  // namespace korvel::exthost
