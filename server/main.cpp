// KorvelSrv32: the messaging server. The program itself arrives with its own work; this entry
// point already finds its directory so a copied build runs from anywhere.
#include <cstdio>

#include "core/u_program_dir.h"

int main() {
  std::printf("KorvelSrv32: program directory %s\n", korvel::ProgramDir().c_str());
  std::printf("KorvelSrv32: not yet available in this build\n");
  return 0;
}
