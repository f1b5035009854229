// KorvelAdm: the administration console. Reads its settings and language
// beside the program, shows the main window (or only the tray with /hide) and
// saves the settings at exit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <strings.h>
#include <vector>

#include "console/core/u_adm_settings.h"
#include "console/f_main.h"
#include "console/u_lang.h"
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

// Tells other programs (an installer) that the console runs: a shared lock
// on "KorvelAdmin.lock" in the user's runtime directory, held for the life of
// the process. The console itself never tests it.
void HoldRunningMarker() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  const std::string path = (dir + QStringLiteral("/KorvelAdmin.lock")).toStdString();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_SH | LOCK_NB);  // kept open on purpose until exit
}

// SIGTERM and SIGINT end the event loop like the tray's exit, so the
// settings are saved: the handler only writes a byte that the loop reads.
int g_quit_pipe[2] = {-1, -1};

void OnQuitSignal(int) {
  const char byte = 1;
  (void)!write(g_quit_pipe[1], &byte, 1);
}

void QuitOnSignals(QApplication& app) {
  if (pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_quit_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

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
    if (strcasecmp(extra.c_str(), "/hide") == 0 && words.empty()) {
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
  // TLS writes of the connection may meet a closed socket: an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication qt_app(argc, argv);
  HoldRunningMarker();
  QuitOnSignals(qt_app);

  const std::string settings_path = korvel::JoinPath(korvel::ProgramDir(), "KorvelAdm.ini");
  korvel::adm::TAdmSettings settings;
  settings.Load(settings_path);
  if (!korvel::adm::LoadLanguage(QString::fromStdString(settings.CurLang))) {
    std::fprintf(stderr, "KorvelAdm: Language file not found!\n");
    QMessageBox::critical(nullptr, QStringLiteral("KorvelAdm"), QStringLiteral("Language file not found!"));
    return 1;
  }
  korvel::adm::TfrmMain window(settings, settings_path);
  window.Start(!words.empty());
  return qt_app.exec();
}
