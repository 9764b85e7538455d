/* A tool's Windows installer for the end-to-end run through Wine:
   wine_stub_tool_installer.exe /S <uninstall key> <version> <folder> <program> <release file>
   marks that it runs (<folder>\installing.txt), waits until the release
   file exists (at most five minutes), then copies itself into the folder
   under the program's name and writes the tool's per-user uninstall entry
   (DisplayName, DisplayVersion, InstallLocation). Exit codes: 0 done,
   2 bad arguments, 3 to 6 a step failed, 7 never released.
   The installed copy is the tool: started with "--ridod-launch" it notes
   its arguments in running.txt beside itself and stays until it is asked
   to quit (a start with the action "quit" leaves quit-requested.txt,
   which the running one takes as its cue to end with 0) or ten minutes
   have passed. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static int set_text(HKEY key, const char* name, const char* value) {
  return RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)value, (DWORD)strlen(value) + 1) == ERROR_SUCCESS;
}

/* The folder of this program, with a trailing backslash. */
static int own_folder(char* out, size_t size) {
  DWORD n = GetModuleFileNameA(NULL, out, (DWORD)size);
  if (n == 0 || n >= size) return 0;
  char* slash = strrchr(out, '\\');
  if (slash == NULL) return 0;
  slash[1] = '\0';
  return 1;
}

static int run_as_tool(int argc, char** argv) {
  char folder[MAX_PATH];
  char path[MAX_PATH + 32];
  if (!own_folder(folder, sizeof folder)) return 3;
  snprintf(path, sizeof path, "%squit-requested.txt", folder);
  int quit_asked = 0;
  for (int i = 1; i < argc; ++i) quit_asked |= strcmp(argv[i], "--ridod-action=quit") == 0;
  if (quit_asked) {
    FILE* quit = fopen(path, "wb");
    if (quit == NULL) return 4;
    fclose(quit);
    return 0;
  }
  char note_path[MAX_PATH + 32];
  snprintf(note_path, sizeof note_path, "%srunning.txt", folder);
  FILE* note = fopen(note_path, "wb");
  if (note == NULL) return 5;
  for (int i = 1; i < argc; ++i) fprintf(note, i == 1 ? "%s" : " %s", argv[i]);
  fclose(note);
  for (int waited = 0; waited < 6000; ++waited) {
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
      DeleteFileA(path);
      return 0;
    }
    Sleep(100);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--ridod-launch") == 0) return run_as_tool(argc, argv);
  if (argc != 7 || strcmp(argv[1], "/S") != 0) return 2;
  const char* key_name = argv[2];
  const char* version = argv[3];
  const char* folder = argv[4];
  const char* program = argv[5];
  const char* release = argv[6];
  char path[MAX_PATH];
  char self[MAX_PATH];

  CreateDirectoryA("C:\\Tools", NULL);
  CreateDirectoryA(folder, NULL);
  snprintf(path, sizeof path, "%s\\installing.txt", folder);
  HANDLE mark = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (mark == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(mark);

  int waited = 0;
  while (GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES) {
    if (waited >= 3000) return 7;
    Sleep(100);
    ++waited;
  }

  if (!GetModuleFileNameA(NULL, self, MAX_PATH)) return 4;
  snprintf(path, sizeof path, "%s\\%s", folder, program);
  if (!CopyFileA(self, path, FALSE)) return 5;
  char key[512];
  snprintf(key, sizeof key, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s", key_name);
  HKEY h;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, NULL, 0, KEY_WRITE, NULL, &h, NULL) != ERROR_SUCCESS) return 6;
  const int written = set_text(h, "DisplayName", key_name) && set_text(h, "DisplayVersion", version) &&
                      set_text(h, "InstallLocation", folder);
  RegFlushKey(h);
  RegCloseKey(h);
  return written ? 0 : 6;
}
