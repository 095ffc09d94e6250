// A headless Chromium driven through playwright-core, for the browser
// tests: Debian's /usr/bin/chromium with a fresh profile, started on the
// first open and ended with the server.
//
// Test routes (plain JSON):
//   POST /__test/browser/open  {name, url}  a new page (replacing one of that name)
//   POST /__test/browser/eval  {name, js}   evaluates `js` (an expression,
//        awaited) in the page -> {value}; a throw -> 500 {error}
//   POST /__test/browser/click {name, selector, position?}   a real click,
//        at {x, y} in the element when given (else its middle) -> {}
//   POST /__test/browser/mouse {name, x, y}  a real click at that point of
//        the page's viewport, on whatever shows there -> {}
//   POST /__test/browser/key {name, key, pressed}  a key held down (pressed
//        true) or let go, as a person would -> {}
//   POST /__test/browser/fill {name, selector, value}  types into an input
//        as a person would (what it held goes first) -> {}
//   POST /__test/browser/select {name, selector, value}  picks that option -> {}
//   POST /__test/browser/files {name, selector, paths}  picks these files
//        in the page's file input, as a person would -> {}
//   GET  /__test/browser/downloads?name=N  the files the page saved:
//        {downloads: [{name, path}]} (each saved below the profile)
//   POST /__test/browser/close {name}
//   GET  /__test/browser/console?name=N  the page's console lines and errors

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { WireError } from "../admin.mjs";
import { kChromium, requireProgram } from "../lib/outside_programs.mjs";

export const kChromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--autoplay-policy=no-user-gesture-required",
];

let context = null;
let profileDir = null;
let downloads = 0;
const pages = new Map();  // name -> {page, console: []}

async function browser() {
  if (context) return context;
  const executablePath = requireProgram(kChromium);
  const { chromium } = await import("playwright-core");
  profileDir = mkdtempSync(join(tmpdir(), "ostrel-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    args: kChromiumArgs,
  });
  const cleanup = () => {
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  };
  process.on("exit", cleanup);
  return context;
}

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    throw new WireError("request body is not JSON");
  }
}

function pageOf(name) {
  const entry = pages.get(name);
  if (!entry) throw new WireError(`no page named ${name}`);
  return entry;
}

export default function register(router) {
  router.post("/__test/browser/open", async (ctx) => {
    const j = jsonBody(ctx);
    const old = pages.get(j.name);
    if (old) await old.page.close();
    const page = await (await browser()).newPage();
    const entry = { page, console: [], downloads: [] };
    page.on("console", (m) => entry.console.push(`${m.type()}: ${m.text()}`));
    page.on("download", async (download) => {
      const path = join(profileDir, `download-${++downloads}-${download.suggestedFilename()}`);
      try {
        await download.saveAs(path);
        entry.downloads.push({ name: download.suggestedFilename(), path });
      } catch (e) {
        entry.console.push(`error: download failed: ${e.message}`);
      }
    });
    page.on("pageerror", (e) => entry.console.push(`error: ${e.message}`));
    pages.set(j.name, entry);
    await page.goto(j.url);
    return { status: 200, json: {} };
  });
  router.post("/__test/browser/eval", async (ctx) => {
    const j = jsonBody(ctx);
    const { page } = pageOf(j.name);
    try {
      const value = await page.evaluate(`(async () => (${j.js}))()`);
      return { status: 200, json: { value: value ?? null } };
    } catch (e) {
      return { status: 500, json: { error: e.message } };
    }
  });
  router.post("/__test/browser/click", async (ctx) => {
    const j = jsonBody(ctx);
    await pageOf(j.name).page.click(j.selector, j.position ? { position: j.position } : {});
    return { status: 200, json: {} };
  });
  router.post("/__test/browser/mouse", async (ctx) => {
    const j = jsonBody(ctx);
    await pageOf(j.name).page.mouse.click(j.x, j.y);
    return { status: 200, json: {} };
  });
  router.post("/__test/browser/key", async (ctx) => {
    const j = jsonBody(ctx);
    const { keyboard } = pageOf(j.name).page;
    await (j.pressed ? keyboard.down(j.key) : keyboard.up(j.key));
    return { status: 200, json: {} };
  });
  router.post("/__test/browser/fill", async (ctx) => {
    const j = jsonBody(ctx);
    await pageOf(j.name).page.fill(j.selector, j.value);
    return { status: 200, json: {} };
  });
  router.post("/__test/browser/select", async (ctx) => {
    const j = jsonBody(ctx);
    await pageOf(j.name).page.selectOption(j.selector, j.value);
    return { status: 200, json: {} };
  });
  router.post("/__test/browser/files", async (ctx) => {
    const j = jsonBody(ctx);
    await pageOf(j.name).page.setInputFiles(j.selector, j.paths);
    return { status: 200, json: {} };
  });
  router.get("/__test/browser/downloads", (ctx) => ({ status: 200, json: { downloads: pageOf(ctx.query.name).downloads } }));
  router.post("/__test/browser/close", async (ctx) => {
    const j = jsonBody(ctx);
    const entry = pages.get(j.name);
    if (entry) await entry.page.close();
    pages.delete(j.name);
    return { status: 200, json: {} };
  });
  router.get("/__test/browser/console", (ctx) => ({ status: 200, json: { lines: pageOf(ctx.query.name).console } }));
}
