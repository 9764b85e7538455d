/* A Windows tool for the tests that run it through real Wine and need one
   kept running in the prefix (so its Wine server stays alive):
   stub_wine_stays.exe <started file> <stop file>
   writes the started file, then runs until the stop file exists (two
   minutes at most). */
#include <windows.h>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE started = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (started == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(started);
  for (int i = 0; i < 1200; ++i) {
    if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(100);
  }
  return 1;
}
