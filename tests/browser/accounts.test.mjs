// Headless Chromium logs in to a share with accounts, served by the real
// tallowbin binary: without credentials the browser is asked for them (401),
// and each account's directory page has the controls of its right only: a
// read-only account sees the listing and ".." with no form and no delete
// buttons, an upload account the form and no buttons, an account with all
// both. The hashes are made with mkpasswd, as docs/accounts.md tells.
//
// When Chromium is missing or cannot start, the test is skipped with a message
// that starts with "browser test skipped:"; in CI (CI=true) it fails instead.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  browserTest,
  newPage,
  newRoot,
  scratch,
  skipReason,
  startBrowserAndServer,
  tearDown,
} from './harness.mjs';

let browser;
let server;
let root;

function hash(password) {
  return execFileSync('mkpasswd', ['-m', 'yescrypt', '-s'], { input: password }).toString().trim();
}

before(async () => {
  if (skipReason) return;
  root = newRoot({ 'docs/guide.txt': Buffer.from('how to use the guide\n') });
  const accounts = path.join(scratch, 'accounts');
  fs.writeFileSync(
    accounts,
    `# the share's accounts\nreader:${hash('r-pass')}:read\nuploader:${hash('u-pass')}:upload\n` +
      `admin:${hash('a-pass')}\n`,
  );
  // The accounts come from the environment, as the server reads them there.
  ({ browser, server } = await startBrowserAndServer(root, { env: { ACCOUNTS: accounts } }));
});

after(() => tearDown(browser, server));

function pageAs(credentials) {
  return newPage(browser, { httpCredentials: credentials });
}

const visit = (name, fn) => browserTest(name, () => fn(`http://127.0.0.1:${server.port}`));

visit('without credentials the browser is asked for them', async (share) => {
  const pg = await pageAs(undefined);
  // Headless, nobody answers the prompt, so the navigation fails; its answer
  // is the 401 that asked.
  const [resp] = await Promise.all([
    pg.waitForResponse(`${share}/docs/`),
    pg.goto(`${share}/docs/`).catch(() => null),
  ]);
  assert.equal(resp.status(), 401);
  assert.equal(resp.headers()['www-authenticate'], 'Basic realm="tallowbin", charset="UTF-8"');
  await pg.context().close();
});

for (const [who, password, form, buttons] of [
  ['reader', 'r-pass', 0, 0],
  ['uploader', 'u-pass', 1, 0],
  ['admin', 'a-pass', 1, 1],
]) {
  visit(`${who} logs in and sees the controls of its right`, async (share) => {
    const pg = await pageAs({ username: who, password });
    const resp = await pg.goto(`${share}/docs/`);
    assert.equal(resp.status(), 200);
    assert.equal(await pg.locator('a[href="guide.txt"]').count(), 1);
    assert.equal(await pg.locator('a[href=".."] > input[type="button"]').count(), 1);
    assert.equal(await pg.locator('form input[type="file"]').count(), form);
    assert.equal(await pg.locator('a[href$="/__delete__"]').count(), buttons);
    // The file itself, with the same login.
    const file = await pg.goto(`${share}/docs/guide.txt`);
    assert.equal(await file.text(), 'how to use the guide\n');
    await pg.context().close();
  });
}

visit('the upload account uploads through its form', async (share) => {
  const pg = await pageAs({ username: 'uploader', password: 'u-pass' });
  await pg.goto(`${share}/docs/`);
  await pg.locator('input[type="file"][name="file"]').setInputFiles({
    name: 'new.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('from the browser\n'),
  });
  await Promise.all([
    pg.waitForURL(`${share}/docs/`),
    pg.locator('input[type="submit"]').click(),
  ]);
  assert.equal(fs.readFileSync(path.join(root, 'docs/new.txt'), 'utf8'), 'from the browser\n');
  assert.equal(await pg.locator('a[href="new.txt"]').count(), 1);
  await pg.context().close();
  assert.match(server.log(), /upload "docs\/new.txt": 17 bytes from 127\.0\.0\.1:\d+ by "uploader"/);
});
