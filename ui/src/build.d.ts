// Values the build writes into the page (vite.config.ts).
declare const __MAKER_SITE__: string;
