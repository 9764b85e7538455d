/* A Windows tool's uninstaller as the common installer makers write them,
 * built with mingw-w64 and run through Wine: it finds everything by its own
 * place, never by its command line. Its own path (GetModuleFileNameW) names
 * its folder, taken as the tool's install folder, and its log, the file
 * beside it under its own name with ".dat" ("unins000.dat" beside
 * "unins000.exe"). The log's lines, UTF-8:
 *   key=<name>    the current user's uninstall entry to delete
 *   file=<name>   a file of the install folder to delete
 * It appends what it saw to "uninstall-record.txt" in its folder: its own
 * path, its working folder, then each argument, one a line. It ends with
 *   0  everything in the log removed, and the log with it
 *   3  given "/fail"
 *   4  the entry could not be deleted
 *   5  no log beside it (it was not started from its own place)
 *   6  a file of the log could not be deleted */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static wchar_t module_path[MAX_PATH];
static wchar_t folder[MAX_PATH];

static void write_utf8_line(FILE* out, const char* label, const wchar_t* text) {
  char line[2048];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, line, (int)sizeof line, NULL, NULL);
  if (bytes > 0) fprintf(out, "%s%s\n", label, line);
}

static void record(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  wchar_t cwd[MAX_PATH];
  _snwprintf(path, MAX_PATH - 1, L"%ls\\uninstall-record.txt", folder);
  path[MAX_PATH - 1] = 0;
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  if (n == 0 || n >= MAX_PATH) cwd[0] = 0;
  FILE* out = _wfopen(path, L"ab");
  if (!out) return;
  write_utf8_line(out, "module=", module_path);
  write_utf8_line(out, "cwd=", cwd);
  for (int i = 1; i < argc; ++i) write_utf8_line(out, "", argv[i]);
  fclose(out);
}

static int remove_logged(const wchar_t* log_path) {
  FILE* log = _wfopen(log_path, L"rb");
  if (!log) return 5;
  char line[1024];
  int result = 0;
  while (fgets(line, sizeof line, log)) {
    line[strcspn(line, "\r\n")] = 0;
    wchar_t value[512];
    const char* text = strchr(line, '=');
    if (!text) continue;
    if (MultiByteToWideChar(CP_UTF8, 0, text + 1, -1, value, 512) == 0) continue;
    if (strncmp(line, "key=", 4) == 0) {
      wchar_t subkey[768];
      _snwprintf(subkey, 767, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%ls", value);
      subkey[767] = 0;
      if (RegDeleteTreeW(HKEY_CURRENT_USER, subkey) != ERROR_SUCCESS) result = 4;
      RegFlushKey(HKEY_CURRENT_USER);
    } else if (strncmp(line, "file=", 5) == 0) {
      wchar_t target[MAX_PATH];
      _snwprintf(target, MAX_PATH - 1, L"%ls\\%ls", folder, value);
      target[MAX_PATH - 1] = 0;
      if (!DeleteFileW(target) && result == 0) result = 6;
    }
  }
  fclose(log);
  if (result == 0 && !DeleteFileW(log_path)) result = 6;
  return result;
}

int wmain(int argc, wchar_t** argv) {
  DWORD n = GetModuleFileNameW(NULL, module_path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  wcscpy(folder, module_path);
  wchar_t* slash = wcsrchr(folder, L'\\');
  if (!slash) return 2;
  *slash = 0;
  record(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"/fail") == 0) return 3;
  }
  wchar_t log_path[MAX_PATH];
  wcscpy(log_path, module_path);
  wchar_t* dot = wcsrchr(log_path, L'.');
  if (!dot || dot < wcsrchr(log_path, L'\\')) return 2;
  wcscpy(dot, L".dat");
  return remove_logged(log_path);
}
