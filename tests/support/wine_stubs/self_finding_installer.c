/* A Windows installer finding itself and its companions, built with
 * mingw-w64 and run through Wine, the way installer makers and language
 * runtimes do it: its own path (GetModuleFileNameW), the listing of its
 * folder (where a bundle looks for its companion files), its own file
 * opened and read through that path (a bundle reads its payload from
 * itself), a copy of itself (a bundle that starts again from a clean
 * folder), and the final path of its own handle (GetFinalPathNameByHandleW,
 * what a runtime's "canonicalize" asks). It writes one UTF-8 line for each
 * to the file its first argument names (its standard output without one:
 * a program "start" runs has none the caller sees):
 *   module=<path>
 *   listed=<name>           each entry of its folder but "." and ".."
 *   read=<first two bytes>  or read-error=<code>
 *   copied=<bytes>          or copy-error=<code>
 *   final=<path>            or final-error=<code>
 * and ends with 0. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static FILE* out;

static void line(const char* label, const wchar_t* text) {
  char bytes[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, (int)sizeof bytes, NULL, NULL);
  fprintf(out, "%s=%s\n", label, n > 0 ? bytes : "?");
}

static void code_line(const char* label, unsigned long code) { fprintf(out, "%s=%lu\n", label, code); }

static void final_path(const char* label, HANDLE file) {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetFinalPathNameByHandleW(file, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH * 4) {
    char error_label[64];
    _snprintf(error_label, sizeof error_label, "%s-error", label);
    code_line(error_label, GetLastError());
  } else {
    line(label, path);
  }
}

int wmain(int argc, wchar_t** argv) {
  out = argc > 1 ? _wfopen(argv[1], L"wb") : stdout;
  if (!out) return 5;
  wchar_t module[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(NULL, module, MAX_PATH * 4);
  if (n == 0 || n >= MAX_PATH * 4) return 2;
  line("module", module);

  wchar_t pattern[MAX_PATH * 4];
  wcscpy(pattern, module);
  wchar_t* slash = wcsrchr(pattern, L'\\');
  if (!slash) return 3;
  wcscpy(slash + 1, L"*");
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW(pattern, &found);
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) line("listed", found.cFileName);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
  }

  HANDLE self = CreateFileW(module, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (self == INVALID_HANDLE_VALUE) {
    code_line("read-error", GetLastError());
  } else {
    char head[3] = {0};
    DWORD got = 0;
    if (ReadFile(self, head, 2, &got, NULL) && got == 2) {
      fprintf(out, "read=%s\n", head);
    } else {
      code_line("read-error", GetLastError());
    }
  }

  wchar_t temp[MAX_PATH];
  wchar_t copy[MAX_PATH * 2];
  if (GetTempPathW(MAX_PATH, temp) == 0) return 4;
  _snwprintf(copy, MAX_PATH * 2 - 1, L"%lsridod-self-copy-%lu.exe", temp, GetCurrentProcessId());
  copy[MAX_PATH * 2 - 1] = 0;
  if (CopyFileW(module, copy, FALSE)) {
    HANDLE copied = CreateFileW(copy, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    fprintf(out, "copied=%lu\n", copied == INVALID_HANDLE_VALUE ? 0UL : (unsigned long)GetFileSize(copied, NULL));
    if (copied != INVALID_HANDLE_VALUE) CloseHandle(copied);
    DeleteFileW(copy);
  } else {
    code_line("copy-error", GetLastError());
  }

  if (self != INVALID_HANDLE_VALUE) {
    final_path("final", self);
    CloseHandle(self);
  }
  fclose(out);
  return 0;
}
