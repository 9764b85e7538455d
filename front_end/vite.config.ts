import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The shell serves dist/ from its own origin under a strict content security
// policy: scripts only from files (their hashes are added by the shell), no
// inline script, style sheets only from files or from style elements that
// carry the nonce the shell writes into index.html.
export default defineConfig({
  base: "/",
  plugins: [react()],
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
    restoreMocks: true,
  },
});
