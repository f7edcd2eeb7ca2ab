// Drives headless Chromium through the rich directory page's zip links (setting
// page=rich) of the real tallowbin binary: the download Chromium takes from
// "Download as zip" and from a folder's own "zip" link passes `unzip -t`, and
// extracted it is the tree on disk byte for byte (names in UTF-8, nested and
// empty folders, links followed only where they stay inside the archived
// folder, the server's own files left out). The page's QR code, where the
// machine has an address other than loopback, is read back with zbarimg from
// what Chromium drew; nothing is ever sent to that address.
//
// When Chromium is missing or cannot start, the test is skipped with a message
// that starts with "browser test skipped:"; in CI (CI=true) it fails instead.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  BOUNDED_WAIT_MS,
  artifacts,
  browserTest,
  findOnPath,
  newRoot,
  openPage,
  scratch,
  skipOrFail,
  skipReason,
  startBrowserAndServer,
  tearDown,
} from './harness.mjs';

const PHONE = { width: 390, height: 844 };
const LAPTOP = { width: 1280, height: 800 };

// The server's own file in the root, which no archive may carry.
const PAGE_KEY = '.tallowbin-key';

let browser;
let server;
let base;
let root;

// Text deflates, random bytes are stored: the archive holds entries of both
// kinds, and one of each spans many of the server's write buffers.
function makeRoot() {
  const prose = Buffer.from('A line of text that deflate shrinks well, line after line.\n'.repeat(40_000));
  const dir = newRoot({
    'compressible.txt': prose,
    'random.bin': crypto.randomBytes(3 * 1024 * 1024 + 17),
    'zero length': Buffer.alloc(0),
    'a "quoted" name & more.txt': Buffer.from('quoted\n'),
    '\u00e9t\u00e9/na\u00efve r\u00e9sum\u00e9.txt': Buffer.from('caf\u00e9\n'),
    '\u00e9t\u00e9/\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.bin': crypto.randomBytes(70_001),
    '\u00e9t\u00e9/emoji \u{1f389} #%?.txt': Buffer.from('party\n'),
    '\u00e9t\u00e9/nested/deeper/still/deepest.txt': prose.subarray(0, 100_000),
    '\u00e9t\u00e9/nested/n\u00e4he.txt': crypto.randomBytes(1000),
  });
  fs.mkdirSync(path.join(dir, 'empty folder'));
  fs.mkdirSync(path.join(dir, '\u00e9t\u00e9/nested/empty'));
  // Out of the root: never in an archive.
  const outside = path.join(scratch, 'outside.txt');
  fs.writeFileSync(outside, 'not shared\n');
  fs.symlinkSync(outside, path.join(dir, 'outside link'));
  // Inside the root but above the folder: in the root's archive, not the folder's.
  fs.symlinkSync('../random.bin', path.join(dir, '\u00e9t\u00e9/up link'));
  // Inside the folder: followed in both.
  fs.symlinkSync('nested/n\u00e4he.txt', path.join(dir, '\u00e9t\u00e9/near link'));
  return dir;
}

before(async () => {
  if (skipReason) return;
  fs.mkdirSync(artifacts, { recursive: true });
  root = makeRoot();
  ({ browser, server, base } = await startBrowserAndServer(root, { env: { PAGE: 'rich' } }));
});

after(() => tearDown(browser, server));

// A tool the test cannot do without: skipped when it is missing, failed in CI.
function needTool(t, name, pkg) {
  if (findOnPath(name)) return true;
  skipOrFail(t, `${name} not installed (scripts/install-test-deps.sh installs ${pkg})`);
  return false;
}

function openAt(viewport, urlPath, options = {}) {
  return openPage(browser, `${base}${urlPath}`, { viewport, acceptDownloads: true, ...options });
}

// contents maps every entry beneath top (relative path; a folder's ends in
// "/") to its bytes, or to null for a folder. With an archive's rules, a link
// counts as what it leads to when that lies beneath top, and not at all
// otherwise; the server's own files are left out. Without them (an
// extraction) there is no link to meet.
function contents(top, { asArchived = false } = {}) {
  const realTop = fs.realpathSync(top);
  const out = new Map();
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(top, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      const abs = path.join(top, r);
      let isDir = e.isDirectory();
      if (e.isSymbolicLink()) {
        assert.ok(asArchived, `an extraction holds a link: ${r}`);
        const target = fs.realpathSync(abs);
        if (!target.startsWith(`${realTop}/`)) continue;
        isDir = fs.statSync(target).isDirectory();
      }
      if (asArchived && e.name === PAGE_KEY) continue;
      if (isDir) {
        out.set(`${r}/`, null);
        walk(r);
      } else {
        out.set(r, fs.readFileSync(abs));
      }
    }
  };
  walk('');
  return out;
}

function assertSameTree(got, want) {
  assert.deepEqual([...got.keys()].sort(), [...want.keys()].sort());
  for (const [name, bytes] of want) {
    if (bytes === null) continue;
    assert.ok(got.get(name).equals(bytes), `${name}: ${got.get(name).length} bytes, not the ${bytes.length} on disk`);
  }
}

// Info-ZIP's unzip shows names as UTF-8 only under a UTF-8 locale; under C it
// writes "#U00e9" for them.
function unzip(args) {
  const run = spawnSync('unzip', args, {
    encoding: 'utf8',
    env: { ...process.env, LC_ALL: 'C.UTF-8' },
    timeout: BOUNDED_WAIT_MS,
  });
  assert.equal(run.status, 0, `unzip ${args.join(' ')}: ${run.error ?? ''}${run.stdout}${run.stderr}`);
  return run.stdout;
}

const ZIP_LINKS = [
  {
    what: '"Download as zip" of the root, at 1280x800',
    viewport: LAPTOP,
    urlPath: '/',
    link: (page) => page.getByRole('link', { name: 'Download as zip', exact: true }),
    file: 'files.zip',
    top: () => root,
  },
  {
    what: 'a folder\'s own "zip" link, at 390x844',
    viewport: PHONE,
    urlPath: '/',
    link: (page) => page.getByRole('link', { name: 'Download \u00e9t\u00e9 as zip', exact: true }),
    file: '\u00e9t\u00e9.zip',
    top: () => path.join(root, '\u00e9t\u00e9'),
  },
  {
    what: '"Download as zip" on a nested folder\'s page, at 390x844',
    viewport: PHONE,
    urlPath: `/${encodeURIComponent('\u00e9t\u00e9')}/nested/`,
    link: (page) => page.getByRole('link', { name: 'Download as zip', exact: true }),
    file: 'nested.zip',
    top: () => path.join(root, '\u00e9t\u00e9/nested'),
  },
];

for (const c of ZIP_LINKS) {
  browserTest(`${c.what}: Chromium's download passes unzip -t and is the tree, byte for byte`, async (t) => {
    if (!needTool(t, 'unzip', 'unzip')) return;
    const { context, page, errors } = await openAt(c.viewport, c.urlPath);
    const [download] = await Promise.all([page.waitForEvent('download'), c.link(page).click()]);
    const zipFile = path.join(fs.mkdtempSync(path.join(scratch, 'download-')), 'taken.zip');
    await download.saveAs(zipFile);
    assert.equal(await download.failure(), null);
    assert.equal(download.suggestedFilename(), c.file);
    // The page stays: a download is no navigation.
    assert.equal(new URL(page.url()).pathname, c.urlPath);

    assert.match(unzip(['-t', zipFile]), /No errors detected/);
    const out = fs.mkdtempSync(path.join(scratch, 'extracted-'));
    unzip(['-q', zipFile, '-d', out]);
    // One folder at the top, named as the download is.
    const prefix = c.file.replace(/\.zip$/, '');
    assert.deepEqual(fs.readdirSync(out), [prefix]);
    // The key is there to be left out.
    if (c.top() === root) assert.ok(fs.existsSync(path.join(root, PAGE_KEY)));
    assertSameTree(contents(path.join(out, prefix)), contents(c.top(), { asArchived: true }));
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// The first address the server would have a phone open, as it announced it
// after the start-up line: an address of this machine's other than loopback.
function nonLoopbackAddresses() {
  return Object.values(os.networkInterfaces())
    .flat()
    .filter((a) => !a.internal && !a.address.startsWith('127.') && !/^fe[89ab]/i.test(a.address))
    .map((a) => a.address);
}

async function announcedUrl() {
  const deadline = Date.now() + BOUNDED_WAIT_MS;
  for (;;) {
    const m = server.log().match(/^\S+ \S+ (https?:\/\/\S+\/)$/m);
    if (m) return m[1];
    assert.ok(Date.now() < deadline, `no address announced:\n${server.log()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

browserTest('the QR code leads to this folder at the address announced for phones', async (t) => {
  const folder = `/${encodeURIComponent('\u00e9t\u00e9')}/`;
  const { context, page, errors } = await openAt(PHONE, folder, { deviceScaleFactor: 2 });
  const qr = page.locator('figure.qr img');
  const addresses = nonLoopbackAddresses();
  if (addresses.length === 0) {
    // Nothing a phone could reach: no picture of an address it cannot open.
    assert.equal(await qr.count(), 0);
    await context.close();
    skipOrFail(t, 'this machine has no address but loopback, so the page shows no QR code');
    return;
  }
  assert.equal(await qr.count(), 1);
  assert.equal(await qr.getAttribute('alt'), "QR code of this page's address");
  // Drawn, so the page's policy lets a data: image in.
  assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR code is not drawn');
  await page.locator('figure.qr').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifacts, 'rich-page-qr-390.png'), fullPage: true });
  assert.deepEqual(errors, []);

  if (!needTool(t, 'zbarimg', 'zbar-tools')) {
    await context.close();
    return;
  }
  const png = path.join(fs.mkdtempSync(path.join(scratch, 'qr-')), 'qr.png');
  await qr.screenshot({ path: png });
  await context.close();
  const read = spawnSync('zbarimg', ['--quiet', '--raw', png], { encoding: 'utf8', timeout: BOUNDED_WAIT_MS });
  assert.equal(read.status, 0, `zbarimg read no code: ${read.stderr}`);
  const url = await announcedUrl();
  assert.equal(read.stdout.trim(), `${url}${folder.slice(1)}`);
  const host = new URL(url).hostname.replace(/^\[|\]$/g, '');
  assert.ok(addresses.includes(host), `${host} is none of this machine's addresses: ${addresses}`);
});
