/* A tool's Windows installer for the end-to-end run through Wine:
   wine_stub_tool_installer.exe /S <uninstall key> <version> <folder> <program> <release file> [/mod]
   marks that it runs (<folder>\installing.txt), waits until the release
   file exists (at most five minutes), then copies itself into the folder
   under the program's name and as its uninstaller (uninstall.exe), with
   /mod also the game mod a tool's catalogue entry names in the folder
   "Mod" (Scripts\main.lua and enabled.txt), and
   writes the tool's per-user uninstall entry (DisplayName, DisplayVersion,
   InstallLocation, UninstallString). Exit codes: 0 done, 2 bad arguments,
   3 to 6 a step failed, 7 never released.
   The uninstaller, started by its entry's command
   "<folder>\uninstall.exe" /uninstall <uninstall key> <folder> <program> [/mod]
   (a purge adds /RIDOD_PURGE=1), removes the tool's program, its notes,
   its game mod and then its uninstall entry, and ends with 0; 8 when one
   of them stays (the entry stays while a file does).
   The folder is named on its command line: the program may run the
   uninstaller from elsewhere than the file the entry names. It cannot
   remove its own running file, which stays in the folder as a real
   uninstaller's often does until the next start.
   The installed copy is the tool: started with "--ridod-launch" it notes
   its arguments in running.txt beside itself and stays until it is asked
   to quit (a start with the action "quit" leaves quit-requested.txt,
   which the running one takes as its cue to end with 0) or ten minutes
   have passed. A start with the action "collectDiagnostics" instead
   writes the tool's diagnostics into the folder named by
   "--ridod-diag-dir=" (its log "tool.log", then the manifest
   "diagnostics.json" that lists it) and ends at once with 0, as the tool
   protocol asks: the program waits for that manifest, and feedback waits
   for the program. */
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

/* The manifest is written beside its final name and then moved there,
   so the program, which reads the folder once the manifest exists, never
   reads half of it. */
static int collect_diagnostics(int argc, char** argv) {
  const char* dir = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--ridod-diag-dir=", 17) == 0) dir = argv[i] + 17;
  }
  if (dir == NULL || dir[0] == '\0') return 2;
  char path[MAX_PATH + 64];
  char manifest[MAX_PATH + 64];
  snprintf(path, sizeof path, "%s\\tool.log", dir);
  FILE* log = fopen(path, "wb");
  if (log == NULL) return 5;
  fputs("stub tool diagnostics:", log);
  for (int i = 1; i < argc; ++i) fprintf(log, " %s", argv[i]);
  fputs("\r\n", log);
  fclose(log);
  snprintf(path, sizeof path, "%s\\diagnostics.json.part", dir);
  snprintf(manifest, sizeof manifest, "%s\\diagnostics.json", dir);
  FILE* out = fopen(path, "wb");
  if (out == NULL) return 5;
  fputs("{\"files\":[{\"name\":\"tool.log\",\"about\":\"the tool's own log\"}]}", out);
  fclose(out);
  return MoveFileExA(path, manifest, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}

static int run_as_tool(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--ridod-action=collectDiagnostics") == 0) return collect_diagnostics(argc, argv);
  }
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

/* A file of the folder gone: removed now, or never there. */
static int remove_file(const char* folder, const char* name) {
  char path[MAX_PATH + 64];
  snprintf(path, sizeof path, "%s%s", folder, name);
  return DeleteFileA(path) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

/* A folder of the folder gone: removed now, or never there. */
static int remove_folder(const char* folder, const char* name) {
  char path[MAX_PATH + 64];
  snprintf(path, sizeof path, "%s%s", folder, name);
  return RemoveDirectoryA(path) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
}

/* The tool's program gone: a tool that was just asked to quit may hold
   its file for a moment after its process ended, so the removal is tried
   again for up to five seconds. */
static int remove_program(const char* folder, const char* name) {
  for (int tries = 0; tries < 50; ++tries) {
    if (remove_file(folder, name)) return 1;
    Sleep(100);
  }
  return 0;
}

static int run_as_uninstaller(int argc, char** argv) {
  if (argc < 5 || argc > 7) return 2;
  int with_mod = 0;
  for (int i = 5; i < argc; ++i) {
    if (strcmp(argv[i], "/mod") == 0) with_mod = 1;
    else if (_stricmp(argv[i], "/RIDOD_PURGE=1") != 0) return 2;
  }
  const char* key_name = argv[2];
  const char* program = argv[4];
  char folder[MAX_PATH];
  if (snprintf(folder, sizeof folder, "%s\\", argv[3]) >= (int)sizeof folder) return 2;
  int removed = remove_program(folder, program) && remove_file(folder, "installing.txt") &&
                remove_file(folder, "running.txt") && remove_file(folder, "quit-requested.txt");
  if (with_mod) {
    removed = removed && remove_file(folder, "Mod\\Scripts\\main.lua") && remove_file(folder, "Mod\\enabled.txt") &&
              remove_folder(folder, "Mod\\Scripts") && remove_folder(folder, "Mod");
  }
  /* The entry goes last, and only once the files are gone: a tool left
     half-removed still reads as installed, and the removal as failed. */
  if (!removed) return 8;
  char key[512];
  snprintf(key, sizeof key, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s", key_name);
  const LONG gone = RegDeleteKeyA(HKEY_CURRENT_USER, key);
  return gone == ERROR_SUCCESS || gone == ERROR_FILE_NOT_FOUND ? 0 : 8;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--ridod-launch") == 0) return run_as_tool(argc, argv);
  if (argc > 1 && strcmp(argv[1], "/uninstall") == 0) return run_as_uninstaller(argc, argv);
  if (argc < 7 || argc > 8 || strcmp(argv[1], "/S") != 0 || (argc == 8 && strcmp(argv[7], "/mod") != 0)) return 2;
  const int with_mod = argc == 8;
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
  char uninstaller[MAX_PATH + 32];
  snprintf(uninstaller, sizeof uninstaller, "%s\\uninstall.exe", folder);
  if (!CopyFileA(self, uninstaller, FALSE)) return 5;
  if (with_mod) {
    snprintf(path, sizeof path, "%s\\Mod", folder);
    CreateDirectoryA(path, NULL);
    snprintf(path, sizeof path, "%s\\Mod\\Scripts", folder);
    CreateDirectoryA(path, NULL);
    snprintf(path, sizeof path, "%s\\Mod\\Scripts\\main.lua", folder);
    FILE* script = fopen(path, "wb");
    if (script == NULL) return 5;
    fputs("print('trellan')\n", script);
    fclose(script);
    snprintf(path, sizeof path, "%s\\Mod\\enabled.txt", folder);
    FILE* enabled = fopen(path, "wb");
    if (enabled == NULL) return 5;
    fclose(enabled);
  }
  char uninstall[3 * MAX_PATH];
  snprintf(uninstall, sizeof uninstall, "\"%s\" /uninstall \"%s\" \"%s\" \"%s\"%s", uninstaller, key_name, folder,
           program, with_mod ? " /mod" : "");
  char key[512];
  snprintf(key, sizeof key, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s", key_name);
  HKEY h;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, NULL, 0, KEY_WRITE, NULL, &h, NULL) != ERROR_SUCCESS) return 6;
  const int written = set_text(h, "DisplayName", key_name) && set_text(h, "DisplayVersion", version) &&
                      set_text(h, "InstallLocation", folder) && set_text(h, "UninstallString", uninstall);
  RegFlushKey(h);
  RegCloseKey(h);
  return written ? 0 : 6;
}
