import { createHash } from "node:crypto";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The core embeds exactly three files under fixed names (the asset table and the script hash are
// generated from them), so everything else is inlined and no chunk may split off.
export const SCRIPT_NAME = "assets/index-GTiweqhT.js";
export const STYLE_NAME = "assets/index-DygzTVoi.css";

// The page runs under a policy that admits its script by hash only. For an external script a hash
// source matches when the element carries the same hash as its integrity, so the document names it.
function scriptIntegrity(): Plugin {
  return {
    name: "vellora-script-integrity",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const chunk = ctx.bundle?.[SCRIPT_NAME];
        if (!chunk || chunk.type !== "chunk") throw new Error(`${SCRIPT_NAME} is missing from the bundle`);
        const integrity = `sha256-${createHash("sha256").update(chunk.code).digest("base64")}`;
        const tag = `<script type="module" crossorigin src="/${SCRIPT_NAME}">`;
        if (!html.includes(tag)) throw new Error("the script tag is not in the expected form");
        return html.replace(tag, `<script type="module" crossorigin integrity="${integrity}" src="/${SCRIPT_NAME}">`);
      },
    },
  };
}

// The maker's web site, linked from the About tab: a setting of the build (tests build with a
// loopback address).
const MAKER_SITE = process.env.VELLORA_MAKER_SITE || "https://tammerloft.com";

export default defineConfig({
  base: "/",
  define: { __MAKER_SITE__: JSON.stringify(MAKER_SITE) },
  plugins: [scriptIntegrity()],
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
