// KrvExt32: the extension host. The server starts it with the extension library's file
// name and the loopback port of its extension listener; it ends when that connection ends.
#include <CLI/CLI.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/u_program_dir.h"
#include "core/u_tarvo_const.h"
#include "exthost/u_ext_client.h"

namespace {

constexpr char kUsage[] =
    "Usage: KrvExt32 [LIBRARY PORT]\n"
    "       KrvExt32 --version | --help\n"
    "\n"
    "The extension host: the messaging server starts one per installed extension,\n"
    "with the extension library's file name and the loopback port to connect to.\n"
    "\n"
    "  --version   print the version\n"
    "  -h, --help  show this text\n";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app;
  bool help = false;
  bool version = false;
  std::vector<std::string> words;
  try {
    app.set_help_flag();
    app.add_flag("-h,--help", help)->disable_flag_override();
    app.add_flag("--version", version)->disable_flag_override();
    app.allow_extras();  // the words and unknown options, named below
    app.parse(argc, argv);
  } catch (const CLI::Error& e) {
    std::fprintf(stderr, "KrvExt32: %s\nTry 'KrvExt32 --help'.\n", e.what());
    return 2;
  }
  // The library's file name and the port come from the server; anything
  // after them is ignored. A port such as "-5" is a word too.
  for (const std::string& extra : app.remaining()) {
    if (words.size() >= 2) break;
    const bool option = extra.size() > 1 && extra[0] == '-' && !std::isdigit(static_cast<unsigned char>(extra[1]));
    if (option) {
      std::fprintf(stderr, "KrvExt32: unknown option %s\nTry 'KrvExt32 --help'.\n", extra.c_str());
      return 2;
    }
    words.push_back(extra);
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("KrvExt32 %s\n", korvel::kServerVersionText);
    return 0;
  }
  // A write to a connection the server closed must end in an error value.
  std::signal(SIGPIPE, SIG_IGN);
  korvel::exthost::TExtClient host;
  // Bad arguments, a missing or refused library: end at once, silently.
  if (!host.Start(words, korvel::ProgramDir())) return 1;
  host.Run();
  return 0;
}
