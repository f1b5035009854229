/*
 * Prompts on the controlling terminal and reads one line with echo off, then restores the saved
 * settings. When /dev/tty opens but is not a terminal, the line is read with echo left unchanged.
 */
#include "client/u_terminal_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace korvel::client {

std::optional<std::string> AskTerminal(const std::string& prompt) {
  const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool is_tty = tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!write(fd, prompt.data(), prompt.size());
  std::string line;
  char c;
  // Bounded: a password longer than this is not typed by a person.
  while (line.size() < 4096 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (is_tty) tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!write(fd, "\n", 1);
  close(fd);
  // Drops the CR of a CR LF line ending.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvel::client
