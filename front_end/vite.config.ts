import { readFileSync } from "node:fs";
import { brotliCompressSync, constants } from "node:zlib";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";

// Prints the size of the script after Brotli (as the program packs it):
// every chunk, the main view (the entry with everything it loads before
// the first page) and the whole bundle.
function brotliSizes(): Plugin {
  return {
    name: "ridod-brotli-sizes",
    apply: "build",
    generateBundle(_options, bundle) {
      const brotli = (code: string) =>
        brotliCompressSync(Buffer.from(code), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      const chunks = Object.values(bundle).filter((item) => item.type === "chunk");
      const byName = new Map(chunks.map((c) => [c.fileName, c]));
      const sizes = new Map(chunks.map((c) => [c.fileName, brotli(c.code)]));
      const main = new Set<string>();
      const visit = (file: string) => {
        if (main.has(file)) return;
        main.add(file);
        for (const imported of byName.get(file)?.imports ?? []) visit(imported);
      };
      for (const chunk of chunks) {
        if (chunk.isEntry) visit(chunk.fileName);
        // The main view's own chunk is loaded at once by the entry.
        if (chunk.isDynamicEntry && chunk.facadeModuleId?.endsWith("/app/App.tsx")) visit(chunk.fileName);
      }
      const kib = (n: number) => `${(n / 1024).toFixed(1)} KiB`;
      const total = [...sizes.values()].reduce((a, b) => a + b, 0);
      const mainSize = [...main].reduce((a, f) => a + (sizes.get(f) ?? 0), 0);
      for (const [file, size] of [...sizes].sort((a, b) => b[1] - a[1])) console.log(`brotli ${kib(size).padStart(10)}  ${file}`);
      console.log(`brotli main view ${kib(mainSize)} (${main.size} chunks); all script ${kib(total)}`);
    },
  };
}

// The program's version comes from the one place it is set, the project
// version of the build description; the program's build hands the same
// value over as RIDOD_VERSION.
export function programVersion(): string {
  const handed = process.env.RIDOD_VERSION;
  if (handed) return handed;
  const description = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /^project\(\s*ridod_tidewell\s+VERSION\s+(\d+\.\d+\.\d+)\b/m.exec(description);
  if (!found) throw new Error("the build description names no project version");
  return found[1]!;
}

// The shell serves dist/ from its own origin under a strict content security
// policy: scripts only from files (their hashes are added by the shell), no
// inline script, style sheets only from files or from style elements that
// carry the nonce the shell writes into index.html.
export default defineConfig({
  base: "/",
  plugins: [react(), brotliSizes()],
  define: { __RIDOD_VERSION__: JSON.stringify(programVersion()) },
  server: { port: 5174, strictPort: true },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // Images stay files; data: addresses would work for images but keep the
    // asset table the single place where the page's files live.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/wireSetup.ts"],
    restoreMocks: true,
  },
});
