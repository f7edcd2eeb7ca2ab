// What the browser tests share: the server binary started on a free port and
// stopped, headless Chromium (or the reason the tests are skipped), a root of
// scratch space, and small loopback servers: a recording proxy in front of
// the server and a site of its own on another port; and the pieces of a
// visit: the after hook, bounded pages and waits, screenshots, a delete.
//
// Environment:
//   TALLOWBIN_BINARY          the server binary (required)
//   TALLOWBIN_BROWSER_ARTIFACTS  where the step screenshots go
//                             (default: ./browser-artifacts)
//   TALLOWBIN_CHROMIUM        the browser to use (default: chromium on PATH)
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = process.env.TALLOWBIN_BINARY;
export const artifacts = path.resolve(process.env.TALLOWBIN_BROWSER_ARTIFACTS || 'browser-artifacts');
export const chromiumFlags = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// Chromium refuses to start as root with its sandbox on.
if (process.getuid?.() === 0) chromiumFlags.push('--no-sandbox');

export const BOUNDED_WAIT_MS = 15000;

export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// Installs playwright-core from the lock file on first use; it never fetches
// a browser of its own.
async function loadPlaywright() {
  if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
    const npm = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], {
      cwd: here,
      // npm's chatter goes to stderr, away from the test runner's report.
      stdio: ['ignore', 2, 2],
      env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
    });
    if (npm.status !== 0) throw new Error(`npm ci in ${here} failed (${npm.error ?? npm.status})`);
  }
  return import('playwright-core');
}

// Everything temporary, the served root and what Playwright and Chromium
// leave behind when a launch fails, goes under one directory removed at the
// end.
export const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tallowbin-browser-'));
process.env.TMPDIR = scratch;


export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

// Starts the server and waits, bounded, for its start-up line and for its
// port to accept connections. The port is picked free first, so a clash with
// another process is retried on a new one. args go after -p and -d, env over
// this process's environment (the server reads its settings from there too),
// and announce(port) is the start-up line to wait for.
export async function startServer(
  root,
  { args = [], env = {}, announce = (port) => `Serving ${root} on HTTP port: ${port}` } = {},
) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn(binary, ['-p', String(port), '-d', root, ...args], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, ...env },
    });
    let stderr = '';
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    let exited = false;
    proc.once('exit', () => {
      exited = true;
    });
    const spawnError = once(proc, 'spawn').then(
      () => null,
      (err) => err,
    );
    if (await spawnError) throw new Error(`cannot start ${binary}: ${await spawnError}`);
    running.add(proc);
    proc.once('exit', () => running.delete(proc));

    const deadline = Date.now() + BOUNDED_WAIT_MS;
    const line = announce(port);
    while (!exited && Date.now() < deadline) {
      if (stderr.includes(line) && (await canConnect(port))) {
        return { proc, port, log: () => stderr };
      }
      await new Promise((r) => setTimeout(r, 25));
    }
    lastError = new Error(
      exited ? `server exited at start-up: ${stderr}` : `server not listening after ${BOUNDED_WAIT_MS} ms: ${stderr}`,
    );
    await stopServer(proc);
  }
  throw lastError;
}

// Last resort if the run dies before an after hook stops its servers.
const running = new Set();
process.once('exit', () => {
  for (const proc of running) proc.kill('SIGKILL');
});

export async function stopServer(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = once(proc, 'exit');
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// Decide up front whether the browser can run at all: if not, the whole
// visit is skipped with the reason, not failed, except in CI, which must have
// everything.
export const inCI = process.env.CI === 'true';
export let skipReason = null;
export let playwright;
export const chromiumPath = process.env.TALLOWBIN_CHROMIUM || findOnPath('chromium');
if (!binary) throw new Error('TALLOWBIN_BINARY must name the tallowbin binary');
if (!chromiumPath) {
  markSkipped('browser test skipped: no chromium on PATH (scripts/install-test-deps.sh installs chromium and chromium-driver)');
} else {
  playwright = await loadPlaywright();
}

// markSkipped records why the browser cannot run after all (it would not
// start), so that every test after skips with that reason.
export function markSkipped(reason) {
  if (inCI) throw new Error(`cannot run in CI: ${reason}`);
  skipReason = reason;
}

// Deletes run only on deliberate requests. Browsers for those visits resolve
// share.test, other.test and evil.test to 127.0.0.1 (and no other name at
// all), so that pages can come from origins Chromium does not trust, and so
// sends no fetch metadata to, as for a LAN address, without any traffic
// leaving loopback.
export const hostRules = '--host-resolver-rules=MAP share.test 127.0.0.1, MAP other.test 127.0.0.1, MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1';

// Forwards every request to port, as it came, and records it with the status
// the server answered.
export async function recordingProxy(port) {
  const seen = [];
  const proxy = http.createServer((req, res) => {
    const entry = { method: req.method, url: req.url, headers: req.headers, status: 0 };
    seen.push(entry);
    const upstream = http.request(
      { host: '127.0.0.1', port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        entry.status = answer.statusCode;
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  proxy.listen(0, '127.0.0.1');
  await once(proxy, 'listening');
  return { port: proxy.address().port, seen, close: () => new Promise((r) => proxy.close(r)) };
}

// A site of its own on another loopback port.
export async function otherSite(html) {
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  site.listen(0, '127.0.0.1');
  await once(site, 'listening');
  return { port: site.address().port, close: () => new Promise((r) => site.close(r)) };
}


// writeTree writes files (relative path to bytes) under root.
export function writeTree(root, files) {
  for (const [rel, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), bytes);
  }
}

// startChromium starts headless Chromium with the common flags and extra.
export function startChromium(extra = []) {
  return playwright.chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumFlags, ...extra],
    timeout: 30000,
  });
}

// launchChromium is startChromium, or marks the tests skipped (failed in CI)
// and gives null when Chromium cannot start.
export async function launchChromium(extra = []) {
  try {
    return await startChromium(extra);
  } catch (err) {
    markSkipped(`browser test skipped: Chromium (${chromiumPath}) cannot start: ${String(err.message).split('\n')[0]}`);
    return null;
  }
}

// startBrowserAndServer launches Chromium with the extra flags chromium and
// then the server on root with the rest of options (as startServer takes
// them); without a browser (the tests skip) it starts no server and gives
// nothing. base is the server's plain-HTTP address.
export async function startBrowserAndServer(root, { chromium = [], ...options } = {}) {
  const browser = await launchChromium(chromium);
  if (!browser) return {};
  const server = await startServer(root, options);
  return { browser, server, base: `http://127.0.0.1:${server.port}` };
}

// until waits, bounded, for fn (which may be async) to give true; it fails
// naming what it waited for, with detail() where given.
export async function until(what, fn, detail) {
  const deadline = Date.now() + BOUNDED_WAIT_MS;
  while (Date.now() < deadline) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`not within ${BOUNDED_WAIT_MS} ms: ${what}${detail ? `: ${detail()}` : ''}`);
}

// newRoot makes a fresh served root under the scratch space, holding files
// (as writeTree takes them).
export function newRoot(files = {}) {
  const root = fs.mkdtempSync(path.join(scratch, 'root-'));
  writeTree(root, files);
  return root;
}

// browserTest is a test that skips with the reason the browser cannot run,
// if it cannot; fn gets the test's context.
export function browserTest(name, fn) {
  test(name, { skip: skipReason ?? false }, async (t) => {
    if (skipReason) {
      t.skip(skipReason);
      return;
    }
    await fn(t);
  });
}

// skipOrFail skips t for reason, or fails it in CI, which must have everything.
export function skipOrFail(t, reason) {
  if (inCI) throw new Error(`cannot run in CI: ${reason}`);
  t.skip(reason);
}

// tearDown is a file's after hook: it closes the browser and the other
// closables (in that order), stops the server, removes the scratch space and
// fails on what a sanitizer build reported on the server's stderr (such a
// build may go on serving).
export async function tearDown(browser, server, ...closables) {
  await browser?.close().catch(() => {});
  for (const c of closables) await c?.close();
  await stopServer(server?.proc);
  fs.rmSync(scratch, { recursive: true, force: true });
  const log = server?.log() ?? '';
  if (/AddressSanitizer|runtime error:/.test(log)) throw new Error(`the server reported:\n${log}`);
}

// newPage opens a page in a context of its own, made with options, whose
// waits are bounded.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(BOUNDED_WAIT_MS);
  return context.newPage();
}

// openPage is newPage gone to url, which must answer 200, with the errors
// its console reports and the ones thrown in it (a script or style that the
// page's policy blocks shows up there).
export async function openPage(browser, url, options = {}) {
  const page = await newPage(browser, options);
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  return { context: page.context(), page, errors };
}

// screenshot saves the whole of page as name.png among the artifacts.
export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// navigationTo runs action and gives the response of the navigation to url
// it makes.
export async function navigationTo(pg, url, action) {
  const [response] = await Promise.all([
    pg.waitForResponse((r) => r.url() === url && r.request().isNavigationRequest()),
    action(),
  ]);
  return response;
}

// pressDelete presses an entry's delete button, accepts the confirmation and
// gives the response of the directory page at dirUrl it comes back to.
export function pressDelete(pg, target, dirUrl) {
  pg.once('dialog', (dialog) => dialog.accept());
  return navigationTo(pg, dirUrl, () => pg.locator(`a[href="${target}/__delete__"] > input[type="button"]`).click());
}
