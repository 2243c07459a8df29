// The wiki editor's speed figures: run by scripts/bench_wiki_editor.sh, not by
// the test suite. They print figures and check nothing.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["bench/**/*.wikibench.tsx"],
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 3_600_000,
  },
});
