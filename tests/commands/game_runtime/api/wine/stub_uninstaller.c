/* A tool's uninstaller for the runtime's removal tests, built with
 * mingw-w64 and run through Wine. It appends the arguments Windows handed
 * it, one a line, to the file the variable RIDOD_STUB_RECORD names (a
 * Windows path: the program runs from its opened file, not from its
 * folder), then behaves as its first argument says:
 *   /ok     ends with 0
 *   /fail   ends with 3
 *   /hang   never ends (the caller's time limit ends it)
 */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static void record_arguments(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"RIDOD_STUB_RECORD", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  FILE* out = _wfopen(path, L"ab");
  if (!out) return;
  for (int i = 1; i < argc; ++i) {
    char line[1024];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line, (int)sizeof line, NULL, NULL);
    if (bytes > 0) fprintf(out, "%s\n", line);
  }
  fclose(out);
}

int wmain(int argc, wchar_t** argv) {
  record_arguments(argc, argv);
  if (argc > 1 && wcscmp(argv[1], L"/fail") == 0) return 3;
  if (argc > 1 && wcscmp(argv[1], L"/hang") == 0) {
    for (;;) Sleep(1000);
  }
  return 0;
}
