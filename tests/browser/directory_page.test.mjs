// Drives headless Chromium through a visit of a directory page served by the
// real tallowbin binary: upload, delete with the confirmation accepted and
// dismissed, the ".." button, a download and a byte range of a video. The
// environment it reads is harness.mjs's.
//
// When Chromium is missing or cannot start, the test is skipped with a message
// that starts with "browser test skipped:"; in CI (CI=true), which must have
// everything, it fails instead.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  BOUNDED_WAIT_MS,
  artifacts,
  browserTest,
  canConnect,
  findOnPath,
  freePort,
  hostRules,
  navigationTo,
  newPage,
  newRoot,
  otherSite,
  pressDelete,
  recordingProxy,
  scratch,
  screenshot,
  skipOrFail,
  skipReason,
  startBrowserAndServer,
  startChromium,
  startServer,
  stopServer,
  tearDown,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const VIDEO_SIZE = 300 * 1024;

// Video bytes that tell their own offsets: every 8-byte block holds its
// offset as a zero-padded decimal number.
function offsetBytes(size) {
  const buf = Buffer.alloc(size);
  for (let off = 0; off < size; off += 8) {
    Buffer.from(String(off).padStart(7, '0') + '\n').copy(buf, off);
  }
  return buf;
}

function makeRoot() {
  const files = {
    'readme.txt': Buffer.from('tallowbin browser test\nsecond line\n'),
    'clip.mp4': offsetBytes(VIDEO_SIZE),
    'book.epub': Buffer.from('PK\u0003\u0004 not really an e-book, but its bytes must arrive intact\n'),
    'docs/guide.txt': Buffer.from('how to use the guide\n'),
    'docs/keep.txt': Buffer.from('this file stays\n'),
    'old/a.txt': Buffer.from('a\n'),
    'old/deeper/b.txt': Buffer.from('b\n'),
  };
  return { root: newRoot(files), files };
}

let browser;
let server;
let page;
let base;
let root;
let files;

before(async () => {
  if (skipReason) return;
  fs.mkdirSync(artifacts, { recursive: true });
  ({ root, files } = makeRoot());
  ({ browser, server, base } = await startBrowserAndServer(root));
  if (!browser) return;
  page = await newPage(browser, { acceptDownloads: true, viewport: { width: 1000, height: 600 } });
});

after(() => tearDown(browser, server));

function onDisk(rel) {
  return path.join(root, rel);
}

// The visible names of the listing's entries, in order.
async function listedEntries() {
  return page.locator('pre > a:not([href$="__delete__"])').allTextContents();
}

// Runs an action that navigates the page to url, waits until that page has
// loaded, and returns the navigation's hops, first request first, as
// "METHOD URL -> STATUS".
async function navigation(url, action) {
  const response = await navigationTo(page, url, action);
  await page.waitForLoadState('load');
  const hops = [];
  for (let req = response.request(); req; req = req.redirectedFrom()) {
    const res = await req.response();
    hops.unshift(`${req.method()} ${req.url().slice(base.length)} -> ${res.status()}`);
  }
  return hops;
}

function deleteButton(target) {
  return page.locator(`a[href="${target}/__delete__"] > input[type="button"]`);
}

// Clicks a delete button and answers its confirmation; returns the dialog's
// text.
async function answerDelete(target, accept) {
  const dialogSeen = page.waitForEvent('dialog');
  const click = deleteButton(target).click();
  const dialog = await dialogSeen;
  assert.equal(dialog.type(), 'confirm');
  if (accept) await dialog.accept();
  else await dialog.dismiss();
  await click;
  return dialog.message();
}

function step(name, fn) {
  browserTest(name, async () => {
    try {
      await fn();
    } catch (err) {
      if (page) await screenshot(page, `failed-${name.replace(/[^a-z0-9]+/gi, '-')}`).catch(() => {});
      throw err;
    }
  });
}

step('a directory page shows the upload form, the ".." button and the entries', async () => {
  const response = await page.goto(`${base}/docs/`);
  assert.equal(response.status(), 200);
  // Chromium asks for gzip, so the page arrives compressed.
  assert.equal(response.headers()['content-encoding'], 'gzip');
  await screenshot(page, '01-directory-page');
  assert.equal(await page.locator('form[action="./__upload__"] input[type="file"][name="file"]').count(), 1);
  assert.equal(await page.locator('input[type="submit"][value="upload"]').count(), 1);
  assert.equal(await page.locator('a[href=".."] > input[value=".."]').count(), 1);
  assert.deepEqual(await listedEntries(), ['guide.txt', 'keep.txt']);
  assert.equal(await deleteButton('guide.txt').count(), 1);
  assert.equal(await deleteButton('keep.txt').count(), 1);
});

const uploaded = Buffer.from('uploaded through the form\n\u00e9\u00e8 and binary \u0000\u0001\u00ff\n', 'latin1');

step('uploading through the form stores the file and comes back to the page', async () => {
  await page.locator('input[type="file"][name="file"]').setInputFiles({
    name: 'uploaded.txt',
    mimeType: 'text/plain',
    buffer: uploaded,
  });
  const hops = await navigation(`${base}/docs/`, () => page.click('input[type="submit"][value="upload"]'));
  assert.deepEqual(hops, ['POST /docs/__upload__ -> 303', 'GET /docs/ -> 200']);
  await screenshot(page, '02-after-upload');
  assert.deepEqual(await listedEntries(), ['guide.txt', 'keep.txt', 'uploaded.txt']);
  assert.deepEqual(fs.readFileSync(onDisk('docs/uploaded.txt')), uploaded);
});

step('an accepted confirmation deletes the entry', async () => {
  let message;
  const hops = await navigation(`${base}/docs/`, async () => {
    message = await answerDelete('uploaded.txt', true);
  });
  assert.deepEqual(hops, ['GET /docs/uploaded.txt/__delete__ -> 303', 'GET /docs/ -> 200']);
  await screenshot(page, '03-after-accepted-delete');
  assert.deepEqual(await listedEntries(), ['guide.txt', 'keep.txt']);
  assert.equal(fs.existsSync(onDisk('docs/uploaded.txt')), false);
  assert.equal(message, 'Delete uploaded.txt?');
});

step('a dismissed confirmation deletes nothing', async () => {
  const requests = [];
  const record = (req) => requests.push(req.url());
  page.on('request', record);
  const message = await answerDelete('guide.txt', false);
  page.off('request', record);
  await screenshot(page, '04-after-dismissed-delete');
  assert.deepEqual(requests, []);
  assert.equal(page.url(), `${base}/docs/`);
  assert.deepEqual(await listedEntries(), ['guide.txt', 'keep.txt']);
  assert.deepEqual(fs.readFileSync(onDisk('docs/guide.txt')), files['docs/guide.txt']);
  // The server agrees: a fresh load still lists it.
  await page.reload();
  assert.deepEqual(await listedEntries(), ['guide.txt', 'keep.txt']);
  assert.equal(message, 'Delete guide.txt?');
});

step('the ".." button leads from a subdirectory to its parent', async () => {
  const hops = await navigation(`${base}/`, () => page.click('a[href=".."] > input[value=".."]'));
  assert.deepEqual(hops, ['GET / -> 200']);
  await screenshot(page, '05-parent-directory');
  assert.deepEqual(await listedEntries(), ['book.epub', 'clip.mp4', 'docs/', 'old/', 'readme.txt']);
});

step('deleting a directory removes it with its contents', async () => {
  // The listing names the directory "old/", so its delete link has two slashes;
  // the server redirects that to the clean path before deleting.
  let message;
  const hops = await navigation(`${base}/`, async () => {
    message = await answerDelete('old/', true);
  });
  assert.deepEqual(hops, ['GET /old//__delete__ -> 301', 'GET /old/__delete__ -> 303', 'GET / -> 200']);
  await screenshot(page, '06-after-directory-delete');
  assert.deepEqual(await listedEntries(), ['book.epub', 'clip.mp4', 'docs/', 'readme.txt']);
  assert.equal(fs.existsSync(onDisk('old')), false);
  assert.equal(message, 'Delete old/?');
});

step('the server logged the upload and the deletes made from the page, and no read', async () => {
  const log = server.log();
  assert.match(log, new RegExp(`upload "docs/uploaded.txt": ${uploaded.length} bytes from 127\\.0\\.0\\.1:\\d+`));
  assert.match(log, /delete "docs\/uploaded.txt": 1 entry from 127\.0\.0\.1:\d+/);
  assert.match(log, /delete "old": \d+ entries from 127\.0\.0\.1:\d+/);
  assert.doesNotMatch(log, /guide\.txt|readme\.txt/);
});

step('following a text file link shows its bytes', async () => {
  const [response] = await Promise.all([page.waitForNavigation(), page.click('pre > a[href="readme.txt"]')]);
  assert.equal(response.status(), 200);
  assert.deepEqual(await response.body(), files['readme.txt']);
  await screenshot(page, '07-text-file');
  await page.goBack();
});

step('an e-book link downloads the file with its exact bytes', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('pre > a[href="book.epub"]')]);
  assert.equal(download.suggestedFilename(), 'book.epub');
  const saved = path.join(artifacts, 'downloaded-book.epub');
  await download.saveAs(saved);
  assert.deepEqual(fs.readFileSync(saved), files['book.epub']);
  fs.rmSync(saved);
  await screenshot(page, '08-after-download');
});

step('a byte range of the video arrives as 206 with exactly those bytes', async () => {
  const first = 100000;
  const last = 104095;
  const got = await page.evaluate(
    async ({ first, last }) => {
      const res = await fetch('/clip.mp4', { headers: { Range: `bytes=${first}-${last}` } });
      const bytes = new Uint8Array(await res.arrayBuffer());
      return {
        status: res.status,
        contentRange: res.headers.get('content-range'),
        contentType: res.headers.get('content-type'),
        bytes: Array.from(bytes),
      };
    },
    { first, last },
  );
  assert.equal(got.status, 206);
  assert.equal(got.contentRange, `bytes ${first}-${last}/${VIDEO_SIZE}`);
  assert.equal(got.contentType, 'video/mp4');
  assert.deepEqual(Buffer.from(got.bytes), files['clip.mp4'].subarray(first, last + 1));

  // A suffix range, as players ask for to find an index at the end.
  const tail = await page.request.get(`${base}/clip.mp4`, { headers: { Range: `bytes=-16` } });
  assert.equal(tail.status(), 206);
  assert.deepEqual(await tail.body(), files['clip.mp4'].subarray(VIDEO_SIZE - 16));
  await screenshot(page, '09-after-range');
});

step('gzip answers of every size decode in the browser to exactly the file', async () => {
  // Text compresses, noise does not: past 1 MiB the server compresses in
  // blocks, storing the ones that do not shrink, into one gzip stream.
  const text = (n) => {
    const words = 'the quick brown fox jumps over a lazy dog on the local network'.split(' ');
    let out = '';
    for (let i = 0; out.length < n; i++) out += `${i} ${words[(i * 7) % words.length]} ${words[i % words.length]}\n`;
    return Buffer.from(out.slice(0, n));
  };
  const noise = (n) => crypto.randomBytes(n);
  const bodies = {
    'gz/empty.txt': Buffer.alloc(0),
    'gz/one.txt': Buffer.from('x'),
    'gz/block.txt': text(128 * 1024),
    'gz/blocks.txt': text(3 * 1024 * 1024 + 17),
    'gz/mixed.txt': Buffer.concat([text(700 * 1024), noise(900 * 1024), text(600 * 1024), noise(300 * 1024)]),
  };
  fs.mkdirSync(onDisk('gz'));
  for (const [rel, bytes] of Object.entries(bodies)) fs.writeFileSync(onDisk(rel), bytes);
  const encodings = {};
  const record = (res) => {
    if (res.status() === 200) encodings[new URL(res.url()).pathname] = res.headers()['content-encoding'] ?? '';
  };
  page.on('response', record);
  try {
    for (const [rel, bytes] of Object.entries(bodies)) {
      const got = await page.evaluate(async (url) => {
        const res = await fetch(url, { cache: 'no-store' });
        const buf = await res.arrayBuffer();
        const hash = await crypto.subtle.digest('SHA-256', buf);
        return { status: res.status, length: buf.byteLength, hash: [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('') };
      }, `${base}/${rel}`);
      assert.equal(got.status, 200, rel);
      assert.equal(got.length, bytes.length, rel);
      assert.equal(got.hash, crypto.createHash('sha256').update(bytes).digest('hex'), rel);
    }
    // A range of the large mixed body, as a video player would ask for it.
    const range = await page.evaluate(async (url) => {
      const res = await fetch(url, { cache: 'no-store', headers: { Range: 'bytes=1000000-1999999' } });
      const buf = new Uint8Array(await res.arrayBuffer());
      return { status: res.status, bytes: [...buf.subarray(0, 64)], length: buf.length };
    }, `${base}/gz/mixed.txt`);
    assert.equal(range.status, 206);
    assert.equal(range.length, 1000000);
    assert.deepEqual(Buffer.from(range.bytes), bodies['gz/mixed.txt'].subarray(1000000, 1000064));
  } finally {
    page.off('response', record);
  }
  for (const rel of ['gz/one.txt', 'gz/block.txt', 'gz/blocks.txt', 'gz/mixed.txt']) {
    assert.equal(encodings[`/${rel}`], 'gzip', `${rel} went out compressed: ${JSON.stringify(encodings)}`);
  }
});

step('a directory asked for without its slash opens as its page, and uploads land in it', async () => {
  fs.mkdirSync(onDisk('music'));
  fs.writeFileSync(onDisk('music/song.txt'), 'la la\n');
  const hops = await navigation(`${base}/music/`, () => page.goto(`${base}/music`));
  assert.deepEqual(hops, ['GET /music -> 301', 'GET /music/ -> 200']);
  assert.equal(page.url(), `${base}/music/`);
  await screenshot(page, '10-page-without-slash');
  assert.deepEqual(await listedEntries(), ['song.txt']);

  const bytes = Buffer.from('uploaded from the page that had no slash\n');
  await page.locator('input[type="file"][name="file"]').setInputFiles({
    name: 'into-music.txt',
    mimeType: 'text/plain',
    buffer: bytes,
  });
  const uploadHops = await navigation(`${base}/music/`, () => page.click('input[type="submit"][value="upload"]'));
  assert.deepEqual(uploadHops, ['POST /music/__upload__ -> 303', 'GET /music/ -> 200']);
  assert.deepEqual(await listedEntries(), ['into-music.txt', 'song.txt']);
  assert.deepEqual(fs.readFileSync(onDisk('music/into-music.txt')), bytes);
  assert.equal(fs.existsSync(onDisk('into-music.txt')), false);
});

// Deletes run only on deliberate requests. These visits use a browser of
// their own that resolves the test's host names to 127.0.0.1 (hostRules), so
// that pages can come from origins that get no fetch metadata, as a LAN
// address does. Every request reaches the server through a small recording
// proxy, which shows what the server was sent.

// Runs fn with a fresh root served by its own server behind a recording
// proxy, and a page of the name-mapping browser.
function deliberateVisit(name, fn) {
  browserTest(name, async (t) => {
    const mine = makeRoot();
    const srv = await startServer(mine.root);
    const proxy = await recordingProxy(srv.port);
    const mapped = await startChromium([hostRules, '--no-proxy-server']);
    try {
      const pg = await newPage(mapped, { viewport: { width: 1000, height: 600 } });
      await fn({ t, pg, root: mine.root, files: mine.files, proxy });
    } finally {
      await mapped.close().catch(() => {});
      await proxy.close();
      await stopServer(srv.proc);
    }
  });
}

// Presses an entry's delete button, accepts the confirmation and waits until
// the browser is back on the directory page; returns the directory page's
// status.
async function deleteFromPage(pg, target, dirUrl) {
  const response = await pressDelete(pg, target, dirUrl);
  await pg.waitForLoadState('load');
  return response.status();
}

function deleteRequest(proxy, suffix) {
  return proxy.seen.find((s) => s.url.endsWith(suffix));
}

deliberateVisit('the delete button deletes on a loopback address, where fetch metadata is sent', async ({ pg, root, proxy }) => {
  const dir = `http://127.0.0.1:${proxy.port}/docs/`;
  await pg.goto(dir);
  assert.equal(await pg.evaluate(() => window.isSecureContext), true);
  assert.equal(await deleteFromPage(pg, 'guide.txt', dir), 200);
  assert.equal(fs.existsSync(path.join(root, 'docs/guide.txt')), false);
  const sent = deleteRequest(proxy, '/docs/guide.txt/__delete__');
  assert.equal(sent.status, 303);
  assert.equal(sent.headers['sec-fetch-site'], 'same-origin');
  assert.equal(sent.headers['sec-fetch-mode'], 'navigate');
  assert.equal(sent.headers.referer, dir);
});

deliberateVisit('the delete button deletes on an origin that gets no fetch metadata, as a LAN address', async ({ pg, root, proxy }) => {
  const dir = `http://share.test:${proxy.port}/docs/`;
  await pg.goto(dir);
  assert.equal(await pg.evaluate(() => window.isSecureContext), false);
  assert.equal(await deleteFromPage(pg, 'keep.txt', dir), 200);
  assert.equal(fs.existsSync(path.join(root, 'docs/keep.txt')), false);
  const sent = deleteRequest(proxy, '/docs/keep.txt/__delete__');
  assert.equal(sent.status, 303);
  assert.equal(sent.headers['sec-fetch-site'], undefined);
  assert.equal(sent.headers['sec-fetch-mode'], undefined);
  assert.equal(sent.headers['upgrade-insecure-requests'], '1');
  assert.equal(sent.headers.referer, dir);
});

deliberateVisit("another site's images and forms delete and upload nothing", async ({ pg, root, files, proxy }) => {
  const trusted = `http://127.0.0.1:${proxy.port}`;
  const untrusted = `http://share.test:${proxy.port}`;
  // Images that are delete links, a form that posts a file by itself into a
  // hidden frame, and a script that posts one with fetch.
  const site = await otherSite(`<!doctype html>
    <img src="${trusted}/readme.txt/__delete__">
    <img src="${untrusted}/docs/__delete__">
    <iframe name="sink"></iframe>
    <form id="f" action="${trusted}/__upload__" method="post" enctype="multipart/form-data" target="sink">
      <input type="file" name="file">
    </form>
    <script>
      const file = new DataTransfer();
      file.items.add(new File(['<p>planted</p>'], 'planted.html', { type: 'text/html' }));
      document.querySelector('input').files = file.files;
      document.getElementById('f').submit();
      const body = new FormData();
      body.append('file', new File(['<p>planted</p>'], 'fetched.html'));
      window.posted = fetch('${untrusted}/__upload__', { method: 'POST', mode: 'no-cors', body }).then(() => 'sent', (e) => String(e));
    </script>`);
  try {
    await pg.goto(`http://other.test:${site.port}/`);
    await pg.evaluate(() => window.posted);
    // Every one of them reached the server and was refused.
    const deadline = Date.now() + BOUNDED_WAIT_MS;
    const wanted = ['/readme.txt/__delete__', '/docs/__delete__', 'POST /__upload__', 'POST /__upload__'];
    const answered = () => proxy.seen.filter((s) => s.status !== 0 && (s.url.endsWith('__delete__') || s.url.endsWith('__upload__')));
    while (answered().length < wanted.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(
      answered().map((s) => `${s.method} ${s.url} -> ${s.status}`).sort(),
      ['GET /docs/__delete__ -> 403', 'GET /readme.txt/__delete__ -> 403', 'POST /__upload__ -> 403', 'POST /__upload__ -> 403'],
    );
  } finally {
    await site.close();
  }
  for (const [rel, bytes] of Object.entries(files)) assert.deepEqual(fs.readFileSync(path.join(root, rel)), bytes, rel);
  assert.equal(fs.existsSync(path.join(root, 'planted.html')), false);
  assert.equal(fs.existsSync(path.join(root, 'fetched.html')), false);
});

// The README's nginx block, in front of port.
async function readmeNginx(port) {
  const readme = fs.readFileSync(path.join(here, '..', '..', 'README.md'), 'utf8');
  const block = readme.match(/location \/ \{[^}]*\}/)?.[0];
  assert.ok(block?.includes('http://127.0.0.1:8100'), 'README.md has an nginx block proxying to 127.0.0.1:8100');
  const dir = fs.mkdtempSync(path.join(scratch, 'nginx-'));
  const listen = await freePort();
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `${t}_temp_path ${dir}/${t};`);
  fs.writeFileSync(
    path.join(dir, 'nginx.conf'),
    `daemon off; master_process off; pid ${dir}/nginx.pid; error_log ${dir}/error.log;
     events { worker_connections 64; }
     http { access_log off; ${temps.join(' ')}
       server { listen 127.0.0.1:${listen}; ${block.replace('http://127.0.0.1:8100', `http://127.0.0.1:${port}`)} } }`,
  );
  const proc = spawn(nginxPath, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')], {
    stdio: 'ignore',
  });
  process.once('exit', () => proc.kill('SIGKILL'));
  const deadline = Date.now() + BOUNDED_WAIT_MS;
  while (!(await canConnect(listen))) {
    if (proc.exitCode !== null || Date.now() > deadline) {
      throw new Error(`nginx did not start: ${fs.readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  return { port: listen, stop: () => stopServer(proc) };
}

const nginxPath = findOnPath('nginx') ?? (fs.existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : null);

deliberateVisit("through the README's nginx block the delete button still deletes", async ({ t, pg, root, proxy }) => {
  if (!nginxPath) {
    skipOrFail(t, 'nginx not installed (scripts/install-test-deps.sh installs nginx-light)');
    return;
  }
  const nginx = await readmeNginx(proxy.port);
  try {
    // share.test: no fetch metadata, as for a LAN address; nginx listens on
    // a port of its own, which the Referer carries and Host must too.
    const dir = `http://share.test:${nginx.port}/docs/`;
    await pg.goto(dir);
    assert.equal(await deleteFromPage(pg, 'guide.txt', dir), 200);
    assert.equal(fs.existsSync(path.join(root, 'docs/guide.txt')), false);
    const sent = deleteRequest(proxy, '/docs/guide.txt/__delete__');
    assert.equal(sent.headers.host, `share.test:${nginx.port}`);
    assert.equal(sent.status, 303);
  } finally {
    await nginx.stop();
  }
});
