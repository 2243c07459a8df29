// The page's speed figures: run by scripts/bench_chat_render.sh, not by the
// test suite. They print figures and check nothing.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["bench/**/*.frames.tsx"],
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 1_200_000,
  },
});
