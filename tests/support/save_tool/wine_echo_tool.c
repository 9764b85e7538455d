/* A tiny Windows console program standing in for the save tool under
 * Wine: it writes its own command line, as Windows hands it over, to its
 * standard output and ends with 0; given "--linger" it then stays for two
 * minutes, as a game that runs. Built with mingw-w64. */
#include <windows.h>
#include <wchar.h>

int wmain(void) {
  static char utf8[32768];
  const int length = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, utf8, sizeof utf8, NULL, NULL);
  if (length <= 1) return 2;
  DWORD written = 0;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, (DWORD)(length - 1), &written, NULL)) return 3;
  if (wcsstr(GetCommandLineW(), L" --linger") != NULL) Sleep(120000);
  return 0;
}
