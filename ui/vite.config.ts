import { defineConfig } from "vitest/config";

// The core embeds exactly three files under fixed names (the asset table and the script hash are
// generated from them), so everything else is inlined and no chunk may split off.
export const SCRIPT_NAME = "assets/index-GTiweqhT.js";
export const STYLE_NAME = "assets/index-DygzTVoi.css";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    cssCodeSplit: false,
    assetsInlineLimit: () => true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT_NAME,
        inlineDynamicImports: true,
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? "";
          if (name.endsWith(".css")) return STYLE_NAME;
          throw new Error(`unexpected asset ${name}: only one style sheet may be emitted`);
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    testTimeout: 10000,
  },
});
