/* A Windows tool's uninstaller for the uninstall preparation's tests,
 * built with mingw-w64 and run through Wine. It appends the arguments
 * Windows handed it, one a line, to the file RIDOD_STUB_RECORD names (a
 * Windows path), then deletes the uninstall entry named by its argument
 * "/key=<name>" from the current user's hive and ends with 0; with "/fail"
 * it ends with 3 and deletes nothing. */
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
  const wchar_t* key = NULL;
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"/fail") == 0) return 3;
    if (wcsncmp(argv[i], L"/key=", 5) == 0) key = argv[i] + 5;
  }
  if (key) {
    wchar_t subkey[512];
    _snwprintf(subkey, 511, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%ls", key);
    subkey[511] = 0;
    if (RegDeleteTreeW(HKEY_CURRENT_USER, subkey) != ERROR_SUCCESS) return 4;
    RegFlushKey(HKEY_CURRENT_USER);
  }
  return 0;
}
