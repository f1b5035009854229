// KrvExt32: the extension host. The program itself arrives with its own work; this entry
// point already finds its directory so a copied build runs from anywhere, and answers
// --version and --help.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "core/u_program_dir.h"
#include "core/u_tarvo_const.h"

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
  for (const std::string& extra : app.remaining()) {
    const bool option = extra.size() > 1 && extra[0] == '-';
    // The library's file name and the port come from the server.
    if (!option && words.size() < 2) {
      words.push_back(extra);
      continue;
    }
    std::fprintf(stderr, "KrvExt32: %s %s\nTry 'KrvExt32 --help'.\n",
                 option ? "unknown option" : "unexpected argument", extra.c_str());
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("KrvExt32 %s\n", korvel::kServerVersionText);
    return 0;
  }
  std::printf("KrvExt32: program directory %s\n", korvel::ProgramDir().c_str());
  std::printf("KrvExt32: not yet available in this build\n");
  return 0;
}
