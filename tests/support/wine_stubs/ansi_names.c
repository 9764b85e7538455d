/* A Windows program that names files through the ANSI calls only, as
 * many games and tools do: its code page first, then
 *   self          opens "data.txt" beside its own module path
 *                 (GetModuleFileNameA, CreateFileA) and prints what it
 *                 holds, or the Windows error;
 *   list <folder> lists the folder (FindFirstFileA) and prints each name
 *                 as the hexadecimal of its ANSI bytes.
 * Built with mingw-w64. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static int open_beside_self(void) {
  char path[MAX_PATH + 16];
  const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 3;
  char *slash = strrchr(path, '\\');
  if (slash == NULL) return 3;
  strcpy(slash + 1, "data.txt");
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    printf("missing %lu\n", GetLastError());
    return 4;
  }
  char bytes[64];
  DWORD read = 0;
  ReadFile(file, bytes, sizeof bytes - 1, &read, NULL);
  bytes[read] = 0;
  CloseHandle(file);
  printf("opened %s\n", bytes);
  return 0;
}

static int list_folder(const char *folder) {
  char pattern[MAX_PATH + 4];
  snprintf(pattern, sizeof pattern, "%s\\*", folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    printf("unlisted %lu\n", GetLastError());
    return 5;
  }
  do {
    if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
    printf("name ");
    for (const unsigned char *c = (const unsigned char *)found.cFileName; *c; ++c) printf("%02x", *c);
    printf("\n");
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return 0;
}

int main(int argc, char **argv) {
  printf("acp %u\n", GetACP());
  if (argc == 2 && strcmp(argv[1], "self") == 0) return open_beside_self();
  if (argc == 3 && strcmp(argv[1], "list") == 0) return list_folder(argv[2]);
  return 2;
}
