// Arbitrary bytes as a settings file: parse, read, write, save, parse again.
// Besides memory errors it checks that what is written reads back and that
// saving a saved file changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/u_ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  korvel::TIniFile ini;
  ini.LoadFromBytes(bytes);

  (void)ini.ReadString("Server", "BaseDir", "");
  (void)ini.ReadUInt32("Server", "PortMain", 7023);
  (void)ini.ReadBool("Global", "ParamsReadOnly", false);
  (void)ini.ReadInt64("FileTransferServer", "FTTodayTransfer", 0);
  for (const std::string& section : ini.SectionNames()) {
    for (const std::string& key : ini.KeyNames(section)) (void)ini.ReadInteger(section, key, 0);
  }

  // A piece of the input as a value: it may hold line breaks and bad UTF-8.
  const std::string value(bytes.substr(0, 64));
  ini.WriteString("Server", "PortMain", value);
  ini.WriteInteger("Global", "ParamsReadOnly", 1);
  const std::string expected = ini.ReadString("Server", "PortMain", "");

  const std::string saved = ini.SaveToBytes();
  korvel::TIniFile back;
  back.LoadFromBytes(saved);
  if (back.ReadString("Server", "PortMain", "?") != expected) abort();
  if (!back.ReadBool("Global", "ParamsReadOnly", false)) abort();
  if (back.SaveToBytes() != saved) abort();
  return 0;
}
