#!/usr/bin/python3
"""The tests' stand-in for the save-backup tool: a native program that
takes the place of "ludusavi.exe" in the pinned archive and answers the
command lines the program builds, with "--api" answers of the same form.

  --config DIR --no-manifest-update backup --force --no-cloud-sync --format zip --api --path P GAME
  --config DIR --no-manifest-update backups --api --path P GAME
  --config DIR --no-manifest-update restore --force --no-cloud-sync [--preview] --backup NAME --api --path P GAME

The configuration ("config.yaml" in DIR) is the JSON text the program
writes. Backups are ZIP files "backup-<UTC stamp>.zip" in P/<GAME with "/"
turned into "_">, beside a "mapping.yaml".

One fault per run, named by the environment variable STAND_IN_FAULT:
diff (the backup gets a differential name), two (a second backup is
stored), extra / missing / ignored / failed / size (the report lists a file
more, a file less, or one marked or sized wrongly), skip-redirect (a
restore writes to the original place), exit1, answered-exit1 (the run does
its work and answers in full, then exits with 1), big (an answer of 8 MiB and
one byte), two-folders (the backup path gets a second folder), hang, touch (the file named by STAND_IN_TOUCH is changed while
the backup runs), retime (that file only gets another last-write time),
garble (a restore writes every file whose path ends in STAND_IN_TOUCH with
its first byte changed: the same size, and the same report)."""
import hashlib
import json
import os
import shutil
import sys
import time
import zipfile

FAULT = os.environ.get("STAND_IN_FAULT", "")


def unescape(glob):
    return glob.replace("[[]", "\0").replace("[]]", "]").replace("\0", "[")


def files_below(folder):
    for base, _dirs, names in os.walk(folder):
        for name in sorted(names):
            yield os.path.join(base, name)


def backup_redirected(file, redirects):
    """The path the backup records a file under: a "backup" redirect's
    target replaces its source."""
    for source, to in redirects:
        if file.startswith(source + "/"):
            return to + file[len(source):]
    return file


def entry_name(path):
    """The tool's ZIP name of a recorded path: "C:/x" is "drive-C/x"."""
    if len(path) > 2 and path[1] == ":" and path[2] == "/":
        return "drive-" + path[0] + path[2:]
    return path.lstrip("/")


def recorded_path(name):
    if name.startswith("drive-") and len(name) > 8 and name[7] == "/":
        return name[6] + ":" + name[7:]
    return "/" + name.lstrip("/")


def store_file(z, file, name):
    """Stores one file in the open ZIP, reading it once: its SHA-1 and
    size are taken from the bytes stored."""
    info = zipfile.ZipInfo.from_file(file, name)
    info.compress_type = zipfile.ZIP_STORED
    digest = hashlib.sha1()
    size = 0
    with open(file, "rb") as source, z.open(info, "w") as entry:
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            entry.write(chunk)
            size += len(chunk)
    return digest.hexdigest(), size


def answer(games):
    text = json.dumps({"overall": {"totalGames": len(games)}, "games": games})
    if FAULT == "big":
        text = "x" * (8388608 + 1)
    sys.stdout.write(text)


def main(argv):
    if argv == ["--version"]:
        print("ludusavi 0.31.0")
        return 0
    if FAULT == "exit1":
        return 1
    if FAULT == "hang":
        time.sleep(3600)
    config_dir = argv[argv.index("--config") + 1]
    path = argv[argv.index("--path") + 1]
    game = argv[-1]
    with open(os.path.join(config_dir, "config.yaml")) as f:
        config = json.load(f)
    store = os.path.join(path, game.replace("/", "_"))
    if "backup" in argv:
        sources = [unescape(g) for g in config["customGames"][0]["files"]]
        backup_redirects = [(r["source"], r["target"]) for r in config.get("redirects", []) if r.get("kind") == "backup"]
        recorded = {}
        files = {}
        os.makedirs(store, exist_ok=True)
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        name = "backup-" + stamp + ("-diff.zip" if FAULT == "diff" else ".zip")
        with zipfile.ZipFile(os.path.join(store, name), "w", zipfile.ZIP_STORED) as z:
            for source in sources:
                for file in files_below(source):
                    if FAULT == "touch" and not files:
                        with open(os.environ["STAND_IN_TOUCH"], "a") as t:
                            t.write("changed while backed up")
                    if FAULT == "retime" and not files:
                        os.utime(os.environ["STAND_IN_TOUCH"], (1234567890, 1234567890))
                    target = backup_redirected(file, backup_redirects)
                    digest, size = store_file(z, file, entry_name(target))
                    recorded[target] = {"hash": digest, "size": size}
                    files[file] = {"bytes": size, "change": "New"}
                    if target != file:
                        files[file]["redirectedPath"] = target
        if FAULT == "two":
            with zipfile.ZipFile(os.path.join(store, "backup-19990101T000000Z.zip"), "w") as z:
                pass
        if FAULT == "two-folders":
            os.makedirs(os.path.join(path, "other_game"), exist_ok=True)
        with open(os.path.join(store, "mapping.yaml"), "w") as f:
            if backup_redirects:
                f.write("name: " + json.dumps(game) + "\ndrives:\n  drive-C: \"C:\"\nbackups:\n")
                f.write("  - name: " + json.dumps(name) + "\n    when: \"" + time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()) + "\"\n")
                f.write("    os: windows\n    files:\n")
                for key in sorted(recorded):
                    f.write("      " + json.dumps(key) + ":\n        hash: " + recorded[key]["hash"] + "\n        size: " + str(recorded[key]["size"]) + "\n")
            else:
                f.write("name: " + game + "\nbackups:\n  - name: " + name + "\n")
        if files:
            first = sorted(files)[0]
            if FAULT == "extra":
                files[first + ".extra"] = {"bytes": 1}
            elif FAULT == "missing":
                del files[first]
            elif FAULT in ("ignored", "failed"):
                files[first][FAULT] = True
            elif FAULT == "size":
                files[first]["bytes"] += 1
        answer({game: {"decision": "Processed", "registry": {}, "files": files}})
        return 0
    if "backups" in argv:
        if not os.path.isdir(store):
            answer({})
            return 0
        names = sorted(n for n in os.listdir(store) if n.startswith("backup-"))
        answer({game: {"backupDir": store, "backups": [{"name": n, "when": "now"} for n in names]}})
        return 0
    if "restore" in argv:
        backup = argv[argv.index("--backup") + 1]
        redirects = [(r["source"], r["target"]) for r in config["redirects"] if r.get("kind", "restore") == "restore"]
        files = {}
        with zipfile.ZipFile(os.path.join(store, backup)) as z:
            for info in z.infolist():
                original = recorded_path(info.filename)
                target = original
                if FAULT != "skip-redirect":
                    for source, to in redirects:
                        if original.startswith(source + "/"):
                            target = to + original[len(source):]
                if "--preview" not in argv:
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with z.open(info) as member, open(target, "wb") as out:
                        shutil.copyfileobj(member, out, 1 << 20)
                    if FAULT == "garble" and target.endswith(os.environ["STAND_IN_TOUCH"]) and info.file_size > 0:
                        with open(target, "r+b") as out:
                            first = out.read(1)
                            out.seek(0)
                            out.write(bytes([first[0] ^ 0x01]))
                entry = {"bytes": info.file_size}
                if target != original:
                    entry["originalPath"] = original
                files[target] = entry
        answer({game: {"decision": "Processed", "registry": {}, "files": files}})
        return 0
    print("unsupported arguments", file=sys.stderr)
    return 2


if __name__ == "__main__":
    code = main(sys.argv[1:])
    if FAULT == "answered-exit1" and sys.argv[1:] != ["--version"] and code == 0:
        code = 1
    sys.exit(code)
