// KorvelAdm: the administration console. The program itself arrives with its own work; this
// entry point already finds its directory so a copied build runs from anywhere, and answers
// --version and --help.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "core/u_program_dir.h"
#include "core/u_tarvo_const.h"

namespace {

constexpr char kUsage[] =
    "Usage: KorvelAdm [/hide]\n"
    "       KorvelAdm --version | --help\n"
    "\n"
    "The administration console of the messaging server; /hide starts it in the\n"
    "tray.\n"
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
    app.allow_extras();  // "/hide" and unknown options, named below
    app.parse(argc, argv);
  } catch (const CLI::Error& e) {
    std::fprintf(stderr, "KorvelAdm: %s\nTry 'KorvelAdm --help'.\n", e.what());
    return 2;
  }
  for (const std::string& extra : app.remaining()) {
    const bool option = extra.size() > 1 && extra[0] == '-';
    // The autostart entry passes "/hide"; nothing else is a word of ours.
    if (extra == "/hide" && words.empty()) {
      words.push_back(extra);
      continue;
    }
    std::fprintf(stderr, "KorvelAdm: %s %s\nTry 'KorvelAdm --help'.\n",
                 option ? "unknown option" : "unexpected argument", extra.c_str());
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("KorvelAdm %s\n", korvel::kServerVersionText);
    return 0;
  }
  std::printf("KorvelAdm: program directory %s\n", korvel::ProgramDir().c_str());
  std::printf("KorvelAdm: not yet available in this build\n");
  return 0;
}
