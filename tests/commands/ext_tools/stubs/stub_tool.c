/* A stand-in for one of the maker's tools, native so its image is its own
   path. What it does comes from "<its path>.mode" beside it:
     stay     keeps running;
     handoff  ends at once with 0 (an instance already runs);
     fail     ends at once with 1;
     obey     keeps running until a quit request (a second start with
              --ridod-action=quit) leaves "quit-requested" beside it;
     ignore   keeps running whatever it is asked.
   Every start appends its arguments, one per line, to "<its path>.args". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void pause_briefly(void) {
  struct timespec t = {0, 20 * 1000 * 1000};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 16);
  if (n <= 0) return 3;
  self[n] = '\0';
  char path[4200];
  snprintf(path, sizeof path, "%s.args", self);
  FILE* args = fopen(path, "a");
  int quit = 0;
  for (int i = 1; i < argc; ++i) {
    if (args) fprintf(args, "%s\n", argv[i]);
    if (strcmp(argv[i], "--ridod-action=quit") == 0) quit = 1;
  }
  if (args) fclose(args);
  char mode[32] = "stay";
  snprintf(path, sizeof path, "%s.mode", self);
  FILE* m = fopen(path, "r");
  if (m) {
    if (!fgets(mode, sizeof mode, m)) strcpy(mode, "stay");
    fclose(m);
    mode[strcspn(mode, "\r\n")] = '\0';
  }
  char flag[4200];
  snprintf(flag, sizeof flag, "%s.quit-requested", self);
  if (quit) {
    if (strcmp(mode, "obey") == 0) {
      FILE* f = fopen(flag, "w");
      if (f) fclose(f);
    }
    return 0;
  }
  if (strcmp(mode, "handoff") == 0) return 0;
  if (strcmp(mode, "fail") == 0) return 1;
  for (;;) {
    if (strcmp(mode, "obey") == 0 && access(flag, F_OK) == 0) {
      unlink(flag);
      return 0;
    }
    pause_briefly();
  }
}
